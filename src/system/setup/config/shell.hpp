#pragma once
// Shell history rules: the system-wide Bash start-up file sets and exports a HISTIGNORE list, so
// interactive shells do not record a few navigation commands and the program's own commands
// that take secrets or names on their command line.

#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"

namespace zerun_server::system::setup::config::shell {

inline constexpr std::string_view BASHRC_PATH = "/etc/bash.bashrc";
inline constexpr std::string_view HISTORY_LINE =
    "HISTIGNORE=\"ls:cd ..:..:exit:z_database:z_delServer:z_domain:z_download\"";
inline constexpr std::string_view EXPORT_LINE = "export HISTIGNORE";

// Appends an empty line and HISTORY_LINE when no line is exactly it, then EXPORT_LINE when no
// line is exactly that. A HISTIGNORE line with another value stays; the appended one, being
// later, is the one in effect.
void apply_history_rules(std::vector<std::string>& lines);

// The step: reads the file ("Failed to read /etc/bash.bashrc" over the cause, a missing file
// included), applies the rules and writes it back in place with its mode, on every run.
runtime::Task<void> harden_bash_history(std::string path = std::string(BASHRC_PATH));

} // namespace zerun_server::system::setup::config::shell
