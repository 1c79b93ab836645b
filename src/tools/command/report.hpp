#pragma once
// The failure reports of the command runner: from a command, its exit status and the output it
// left, the log records and the message of the error the runner returns. Pure functions of their
// inputs apart from the records.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"
#include "tools/command/capture.hpp"

namespace zerun_server::tools::command {

// The target of the runner's records, its reports' among them.
inline constexpr std::string_view RUNNER_TARGET = "zerun_server::tools::command::runner";

} // namespace zerun_server::tools::command

namespace zerun_server::tools::command::report {

inline constexpr std::size_t EXCERPT_MAX_CHARS = 320;

// How a command is written in messages: the program, a blank, the quoted argument list.
std::string describe_command(std::string_view program, const std::vector<std::string>& args);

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

} // namespace zerun_server::tools::command::report
