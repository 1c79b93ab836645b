#pragma once
// Runs external programs: a program and an argument list, never a shell line, in a process group
// of its own, under a time limit in whole seconds, with both output streams captured to their
// last 262144 bytes. Success gives the child's standard output; any other outcome is an Error
// whose message names the command, its status, the retained byte counts and an output excerpt.

#include <array>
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

namespace zerun_server::tools::command {

using runtime::Task;

inline constexpr std::string_view RUNNER_TARGET = "zerun_server::tools::command::runner";
inline constexpr std::string_view PROCESS_TARGET = "zerun_server::tools::command::process";

inline constexpr std::uint64_t TERMINATION_GRACE_SECS = 2;
inline constexpr std::uint64_t OUTPUT_COLLECT_TIMEOUT_SECS = 2;
inline constexpr std::size_t EXCERPT_MAX_CHARS = 320;

// The package-tool environment, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> APT_ENV{{
    {"LANG", "C"},
    {"DEBIAN_FRONTEND", "noninteractive"},
    {"APT_LISTCHANGES_FRONTEND", "none"},
    {"NEEDRESTART_MODE", "a"},
}};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;
EnvPairs apt_env();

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
// Standard output is also copied in full to the open file fd (written from its current offset;
// the caller keeps its own descriptor).
Task<void> run_command_to_fd(std::string program, std::vector<std::string> args, int fd,
                             std::uint64_t timeout_secs);

// How a command is written in messages: the program, a blank, the quoted argument list.
std::string describe_command(std::string_view program, const std::vector<std::string>& args);

// Failure reports.

struct ExitStatus {
    enum class Kind { exited, signaled, unknown };
    Kind kind = Kind::unknown;
    int value = 0;
    static ExitStatus exited(int code) { return {Kind::exited, code}; }
    static ExitStatus signaled(int sig) { return {Kind::signaled, sig}; }
    bool success() const { return kind == Kind::exited && value == 0; }
};

std::string format_exit_status(const ExitStatus& status);
std::optional<std::string> output_excerpt(std::string_view bytes);
std::optional<std::string> captured_excerpt(const CapturedOutput& output);
std::string_view output_truncated_suffix();

struct CommandRef {
    std::string_view program;
    const std::vector<std::string>& args;
};

std::string report_command_failure(const CommandRef& command, log::Level level, const ExitStatus& status,
                                   const CapturedOutput& out, const CapturedOutput& err);
void log_timeout_summary(const CommandRef& command, std::string_view stream_name,
                         const std::optional<CapturedOutput>& stream);
std::string termination_summary(const std::optional<CapturedOutput>& out, const std::optional<CapturedOutput>& err);
std::string report_command_timeout(const CommandRef& command, const std::optional<CapturedOutput>& out,
                                   const std::optional<CapturedOutput>& err);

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

// True when an error is the time-out report of a run of this program.
bool is_timeout_of(const Error& error, std::string_view program);

} // namespace zerun_server::tools::command
