#pragma once
// The `credentials set` and `credentials clear` commands: the stored management-server login.

#include "cli/mod.hpp"
#include "runtime.hpp"

namespace zerun_server::cli::credentials {

inline constexpr std::string_view TARGET = "zerun_server::cli::credentials";
inline constexpr std::string_view PASSWORD_PROMPT = "Enter manager password (input hidden): ";

// Root only; the password is asked for (hidden) when --password is absent. Prints "Credentials
// stored for {}.".
runtime::Task<void> run_credentials_set(const ArgMatches& args);
// Root only. Prints "Credentials cleared for {}.".
runtime::Task<void> run_credentials_clear(const ArgMatches& args);

} // namespace zerun_server::cli::credentials
