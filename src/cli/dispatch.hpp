#pragma once
// From a parsed command line to work: the logger start by command and user, the label and the
// redacted summary of a run, its start and end records, and the dispatch to the command handlers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "cli/mod.hpp"
#include "error.hpp"
#include "runtime.hpp"
#include "tools/logger.hpp"

namespace zerun_server::config::store {
struct AppConfig;
}

namespace zerun_server::cli::dispatch {

using runtime::Task;

inline constexpr std::string_view TARGET = "zerun_server::cli::dispatch";

// The level specification the logger starts with: "info" when the configuration could not be loaded
// (nullptr), "debug" with `zerun_debug`, "info" for a `log_level` of debug in any letter case,
// else `log_level` as written.
std::string choose_log_spec(const config::store::AppConfig* config);
// That specification, with the debug line format exactly when it is "debug".
tools::logger::LogSettings log_settings(const config::store::AppConfig* config);
// Starts the program logger with the settings of the configuration (whose load starts the
// configuration watcher; an unreadable one gives "info", silently). Throws an Error.
void start_program_logger();

// Starts the program logger as the command and the user require; true when it runs. `service`
// needs root and a logger: a non-root user gets the root-privilege error, a logger failure is
// the command's error. Other commands run as root warn on standard error when the logger cannot
// start; run by anyone else they start no logger at all.
bool init_logger_or_warn(std::string_view name);
bool init_logger_or_warn(std::string_view name, const std::function<void()>& start_logger, uid_t euid);

// The chosen subcommand names, outermost first, joined by one blank ("firewall show").
std::string command_label(std::string_view name, const ArgMatches& args);

// The one-line key=value description of the arguments, secrets redacted; none for an unknown name.
std::optional<std::string> summarize_command(std::string_view name, const ArgMatches& args);

// Whole milliseconds of an elapsed time (seconds * 1000 + sub-second nanoseconds / 1000000).
std::uint64_t elapsed_millis(std::chrono::nanoseconds elapsed);

void log_cli_start(bool logger_started, std::string_view label, const std::optional<std::string>& summary);
void log_cli_end(bool logger_started, std::string_view label, std::uint64_t elapsed_ms, const Error* error);

// Runs the command; its failure comes back as an Error.
Task<void> run_cli_command(std::string name, const ArgMatches& args);

// A required argument that the parse result lacks: "required argument '{}' missing".
std::string required_arg(const ArgMatches& args, std::string_view id);

} // namespace zerun_server::cli::dispatch
