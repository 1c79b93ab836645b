#pragma once
// The table of commands: for every command path its summary for the log, its handler, whether the
// handler requires root and how the program logger must start. The dispatch, the summaries and the
// command-group cases of the parse all read it, so a new command is one row.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/mod.hpp"
#include "runtime.hpp"

namespace zerun_server::cli::commands {

using runtime::Task;

// Both get the arguments of the innermost chosen subcommand.
using Handler = Task<void> (*)(const ArgMatches& args);
using Summary = std::string (*)(const ArgMatches& args);

// How the program logger starts for a command: as far as the user allows (a failure is a
// warning), or as part of the command (it needs root, and a failure is the command's error).
enum class Logger { best_effort, required };

struct Command {
    // The subcommand names below the root, joined by one blank ("firewall show").
    std::string_view path;
    // An option identifier that selects this row among rows of the same path when it was given;
    // empty: the row of the path otherwise. The first matching row wins.
    std::string_view selector;
    Summary summary;
    Handler handler;
    // The handler requires root; checked before it runs.
    bool needs_root = false;
    Logger logger = Logger::best_effort;
};

std::span<const Command> table();

// The row of the chosen command: its top-level name, the nested subcommands of args, the first
// row whose selector was given. nullptr when none fits.
const Command* find(std::string_view name, const ArgMatches& args);
// A command group: a top-level name with rows below it, which needs a subcommand.
bool is_group(std::string_view name);
// How the program logger starts for the top-level command (best effort for unknown names).
Logger logger_of(std::string_view name);
// The arguments of the innermost chosen subcommand.
const ArgMatches& innermost(const ArgMatches& args);

} // namespace zerun_server::cli::commands
