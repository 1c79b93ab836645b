/*
 * Turns what a command run left behind into log records and the text of the error to be thrown.
 * The two report functions are the main entries: one for a bad exit status, one for a time-out,
 * where a stream may be absent because it could not be collected. Both draw their excerpt from
 * output_excerpt and prefer stderr to stdout. Optional parts of a message carry their own leading
 * blank, so they can be appended or left empty without leaving stray spaces. No state is kept
 * between calls.
 */
#include "tools/command/report.hpp"

#include <fmt/format.h>

#include "tools/text.hpp"

namespace zerun_server::tools::command::report {

std::string describe_command(std::string_view program, const std::vector<std::string>& args)
{
    return fmt::format("{} {}", program, text::quote_list(args));
}

// The value is read according to the kind: {signaled, 9} gives "signal 9", {exited, 2} gives "exit
// code 2". A default-constructed status has kind unknown, and its value is ignored.
std::string format_exit_status(const ExitStatus& status)
{
    switch (status.kind) {
    case ExitStatus::Kind::exited:
        return fmt::format("exit code {}", status.value);
    case ExitStatus::Kind::signaled:
        return fmt::format("signal {}", status.value);
    case ExitStatus::Kind::unknown:
        break;
    }
    return "unknown status";
}

// Runs of whitespace, line breaks included, become one blank, so the excerpt fits on one line of a
// record. Empty or all-blank output gives nullopt, which callers use to fall back to the other
// stream.
std::optional<std::string> output_excerpt(std::string_view bytes)
{
    auto words = text::split_whitespace(text::from_utf8_lossy(bytes));
    if (words.empty())
        return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i)
            joined += ' ';
        joined += words[i];
    }
    // The limit counts code points, not bytes, so the cut cannot fall inside a multi-byte
    // character.
    auto cps = text::code_points(joined);
    if (cps.size() <= EXCERPT_MAX_CHARS)
        return joined;
    // The tail is kept: for 500 code points the loop starts at 180 and copies the last 320, which
    // with the dots makes 323 characters.
    std::string out = "...";
    for (std::size_t i = cps.size() - EXCERPT_MAX_CHARS; i < cps.size(); ++i)
        text::append_utf8(out, cps[i]);
    return out;
}

std::optional<std::string> captured_excerpt(const CapturedOutput& output) { return output_excerpt(output.bytes()); }

std::string_view output_truncated_suffix() { return " Output truncated"; }

namespace {

// Stderr that is empty or blank has no excerpt, so stdout is used then; with neither, the result
// is nullopt.
std::optional<std::string> choose_excerpt(const std::optional<std::string>& err, const std::optional<std::string>& out)
{
    return err ? err : out;
}

std::optional<std::string> excerpt_of(const std::optional<CapturedOutput>& s)
{
    return s ? captured_excerpt(*s) : std::nullopt;
}

} // namespace

// The excerpt gets a record of its own before the summary record, while the returned message holds
// both in one string. The level affects just the records; the message is built in any case.
std::string report_command_failure(const CommandRef& command, log::Level level, const ExitStatus& status,
                                   const CapturedOutput& out, const CapturedOutput& err)
{
    const std::string cmd = describe_command(command.program, command.args);
    const std::string status_text = format_exit_status(status);
    auto excerpt = choose_excerpt(captured_excerpt(err), captured_excerpt(out));
    std::string excerpt_suffix;
    if (excerpt) {
        ZLOG(level, RUNNER_TARGET, "Command failure excerpt: {}", *excerpt);
        excerpt_suffix = fmt::format(" output excerpt: {}", *excerpt);
    }
    // One mark stands for both streams and does not say which was truncated.
    std::string note = (out.truncated() || err.truncated()) ? std::string(output_truncated_suffix()) : "";
    ZLOG(level, RUNNER_TARGET, "Command failed: {} status {} stdout {} bytes stderr {} bytes{}", cmd, status_text,
         out.size(), err.size(), note);
    return fmt::format("Command failed: {} status {} stdout {} bytes stderr {} bytes{}{}", cmd, status_text,
                       out.size(), err.size(), note, excerpt_suffix);
}

void log_timeout_summary(const CommandRef& command, std::string_view stream_name,
                         const std::optional<CapturedOutput>& stream)
{
    // Quoting the arguments and building the excerpt is wasted work when no debug record can come
    // out.
    if (!log::level_possible(log::Level::debug))
        return;
    const std::string cmd = describe_command(command.program, command.args);
    // An absent stream means collecting it failed, which is a different record from a stream that
    // was collected but empty.
    if (!stream) {
        ZLOG_DEBUG(RUNNER_TARGET, "Command timeout {} output could not be collected for {}", stream_name, cmd);
        return;
    }
    std::string note = stream->truncated() ? std::string(output_truncated_suffix()) : "";
    if (auto excerpt = captured_excerpt(*stream))
        ZLOG_DEBUG(RUNNER_TARGET, "Command timeout {} summary for {}: {} bytes{} excerpt: {}", stream_name, cmd,
                   stream->size(), note, *excerpt);
    else
        ZLOG_DEBUG(RUNNER_TARGET, "Command timeout {} summary for {}: {} bytes{} with no printable output",
                   stream_name, cmd, stream->size(), note);
}

// The text follows the command directly, hence its leading blank. An absent stream counts as 0
// bytes: 10 bytes of stdout and no stderr give " after capturing stdout 10 bytes and stderr 0
// bytes".
std::string termination_summary(const std::optional<CapturedOutput>& out, const std::optional<CapturedOutput>& err)
{
    std::size_t out_size = out ? out->size() : 0;
    std::size_t err_size = err ? err->size() : 0;
    if (out_size == 0 && err_size == 0)
        return " no stdout or stderr output captured before termination";
    std::string s = fmt::format(" after capturing stdout {} bytes and stderr {} bytes", out_size, err_size);
    if ((out && out->truncated()) || (err && err->truncated()))
        s += output_truncated_suffix();
    if (auto excerpt = choose_excerpt(excerpt_of(err), excerpt_of(out)))
        s += fmt::format(" output excerpt: {}", *excerpt);
    return s;
}

std::string report_command_timeout(const CommandRef& command, const std::optional<CapturedOutput>& out,
                                   const std::optional<CapturedOutput>& err)
{
    const std::string cmd = describe_command(command.program, command.args);
    log_timeout_summary(command, "stdout", out);
    log_timeout_summary(command, "stderr", err);
    // Blank output counts as no excerpt here even when the byte counts are above zero.
    auto excerpt = choose_excerpt(excerpt_of(err), excerpt_of(out));
    if (!excerpt)
        ZLOG_DEBUG(RUNNER_TARGET, "Command timed out without printable stdout or stderr output: {}", cmd);
    else
        ZLOG_WARN(RUNNER_TARGET, "Command timeout excerpt: {}", *excerpt);
    ZLOG_ERROR(RUNNER_TARGET, "Command timed out: {}", cmd);
    return fmt::format("Command timed out: {}{}", cmd, termination_summary(out, err));
}

} // namespace zerun_server::tools::command::report
