#pragma once
// Runs external programs: a program and an argument list, never a shell line, in a process group
// of its own, under a time limit in whole seconds, with both output streams captured to their
// last 262144 bytes. Success gives the child's standard output; any other outcome is an Error
// whose message names the command, its status, the retained byte counts and an output excerpt
// (tools/command/report); a time-out's error has the kind timed_out.

#include <array>
#include <initializer_list>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "log.hpp"
#include "runtime.hpp"
#include "tools/command/capture.hpp"
#include "tools/command/report.hpp"
#include "tools/sys.hpp"

namespace zerun_server::tools::command {

using runtime::Task;

inline constexpr std::string_view PROCESS_TARGET = "zerun_server::tools::command::process";

inline constexpr std::uint64_t TERMINATION_GRACE_SECS = 2;
inline constexpr std::uint64_t OUTPUT_COLLECT_TIMEOUT_SECS = 2;

// The package-tool environment, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> APT_ENV{{
    {"LANG", "C"},
    {"DEBIAN_FRONTEND", "noninteractive"},
    {"APT_LISTCHANGES_FRONTEND", "none"},
    {"NEEDRESTART_MODE", "a"},
}};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;
EnvPairs apt_env();

// The child environment: a process-wide table of variables that every child started by this
// module gets in place of the inherited ones (every run_command variant and the direct probes
// alike). A call's own variables come last, so the package-tool environment still gives apt
// LANG=C. Safe from any thread, because it never touches the process's own environment: glibc's
// setenv is not safe while other threads read the environment (getenv in tzset for the logger's
// local time, the configuration watcher), and workers are running whenever setup is. A value the
// process itself must see (TERM for the terminal code) is set with setenv on the main thread
// before the runtime starts its threads, and given here as well when it must reach children
// started later. A name that is empty or holds '=' or a NUL byte, or a value with a NUL byte, is
// refused with kind invalid_input.
void set_child_environment(std::string name, std::string value);
// Takes the name out of the table: children inherit the process's own value again.
void clear_child_environment(std::string_view name);
// The table's entries, in the order their names were first set.
EnvPairs child_environment();

struct CommandOptions {
    // Level of the failure report's records: error for ordinary runs, debug for probes.
    log::Level level = log::Level::error;
    std::string program;
    std::vector<std::string> args;
    // Added to the inherited environment, each replacing a variable of the same name.
    std::optional<EnvPairs> env;
    // Absent: the child shares the process's standard input. Present (even empty): a pipe that
    // receives exactly these bytes and is then closed.
    std::optional<std::string> input;
    std::uint64_t timeout_secs = 0;
    // The child's working directory; absent means the process's own. Only the GeoIP database
    // programs use it, so their downloads land in a directory that is removed afterwards.
    std::optional<std::string> working_dir;
};

Task<std::string> run_command(std::string program, std::vector<std::string> args, std::uint64_t timeout_secs);
Task<std::string> run_command_quiet(std::string program, std::vector<std::string> args,
                                    std::uint64_t timeout_secs);
Task<std::string> run_command_noninteractive(std::string program, std::vector<std::string> args,
                                             std::uint64_t timeout_secs);
Task<std::string> run_command_with_stdin(std::string program, std::vector<std::string> args, std::string input,
                                         std::uint64_t timeout_secs);
Task<std::string> run_command_with_options(CommandOptions options);
// Standard output is also copied in full into the file (opened without following a symbolic link
// at its last component, created with the mode, truncated), whose mode is then set.
Task<void> run_command_to_file(std::string program, std::vector<std::string> args, std::string path,
                               std::uint64_t timeout_secs, std::uint32_t mode);
// The same, the file opened for reading too: its descriptor is given back, so the caller reads
// what the program wrote from the file it wrote (the path may have changed meanwhile).
Task<sys::UniqueFd> run_command_into_file(std::string program, std::vector<std::string> args, std::string path,
                                          std::uint64_t timeout_secs, std::uint32_t mode);
// Standard output is also copied in full to the open file fd (written from its current offset;
// the caller keeps its own descriptor).
Task<void> run_command_to_fd(std::string program, std::vector<std::string> args, int fd,
                             std::uint64_t timeout_secs);

// The failure reports, under the runner's name.
using report::captured_excerpt;
using report::EXCERPT_MAX_CHARS;
using report::CommandRef;
using report::describe_command;
using report::ExitStatus;
using report::format_exit_status;
using report::log_timeout_summary;
using report::output_excerpt;
using report::output_truncated_suffix;
using report::report_command_failure;
using report::report_command_timeout;
using report::termination_summary;

// The arguments of a program from literal words and other text views.
std::vector<std::string> args_of(std::initializer_list<std::string_view> list);

// A probe run outside the runner's reports: no records, no error for a non-zero status. The
// child is started directly with both outputs captured; when it outlives the limit, its group is
// killed and reaped (never abandoned) and timed_out is set. A start failure throws the system's
// Error.
struct DirectRun {
    bool timed_out = false;
    ExitStatus status;
    std::string out; // lossy UTF-8
    std::string err; // lossy UTF-8
};
Task<DirectRun> run_direct(std::string program, std::vector<std::string> args, std::uint64_t limit_secs);

} // namespace zerun_server::tools::command
