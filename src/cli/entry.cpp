#include "cli/entry.hpp"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "cli/mod.hpp"
#include "config/store.hpp"
#include "error.hpp"
#include "log.hpp"
#include "runtime.hpp"
#include "tools/command/runner.hpp"
#include "tools/terminal/prompt.hpp"

namespace zerun_server::cli {

namespace {

// Arenas of the service's allocator: enough that its workers rarely wait for each other's
// allocations, few enough that freed memory is reused.
constexpr int SERVICE_MALLOC_ARENAS = 2;

void write_stream(std::FILE* stream, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
}

// Ends the process without running static destructors: worker threads, the blocking pool or the
// configuration watcher may still be running, and tearing down what they use would crash them.
[[noreturn]] void finish(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    log::flush();
    _exit(status);
}

runtime::Task<void> main_body(const ParsedCommand& command)
{
    // Every command but the service ends within moments as a rule: its configuration watcher
    // sets up the file watch only if the command is still running after a while.
    if (command.name != "service")
        config::store::defer_config_watch();
    bool logger_started = dispatch::init_logger_or_warn(command.name);
    std::string label = dispatch::command_label(command.name, command.args);
    auto summary = dispatch::summarize_command(command.name, command.args);
    auto start = std::chrono::steady_clock::now();
    dispatch::log_cli_start(logger_started, label, summary);

    std::exception_ptr failure;
    try {
        co_await dispatch::run_cli_command(command.name, command.args);
    } catch (...) {
        failure = std::current_exception();
    }
    auto elapsed = dispatch::elapsed_millis(std::chrono::steady_clock::now() - start);
    if (failure) {
        Error error = to_error(failure);
        dispatch::log_cli_end(logger_started, label, elapsed, &error);
        // The watcher is left running; the process ends anyway.
        throw error;
    }
    dispatch::log_cli_end(logger_started, label, elapsed, nullptr);
    try {
        config::store::stop_config_watcher();
    } catch (const Error& e) {
        ZLOG_WARN("zerun_server", "Failed to stop config watcher: {}", e);
    }
}

} // namespace

int main_entry(int argc, char** argv)
{
    // Writing to a closed pipe or socket must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Parsing needs no runtime, so help, version and usage errors start no threads.
    ParseResult parsed = parse_command_line(argc, argv);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        write_stream(exit->to_stderr ? stderr : stdout, exit->text);
        finish(exit->status);
    }
    const auto& command = std::get<ParsedCommand>(parsed);

    // glibc gives each thread that allocates an arena of its own, up to eight per processor;
    // memory freed in one is not reused by the others, so a long-running service with a thread
    // per processor grows for a long while. A few arenas keep its memory flat; a command that
    // does its work in sequence needs one. Set before any thread starts.
    ::mallopt(M_ARENA_MAX, command.name == "service" ? SERVICE_MALLOC_ARENAS : 1);

    // Setup's dialogs need a terminal type the screen code knows. The process's own environment
    // changes here, before any thread exists that could read it at the same moment; the runner's
    // child environment carries the same value to every program setup starts.
    if (command.name == "setup" && tools::terminal::ensure_term_env())
        tools::command::set_child_environment("TERM", std::string(tools::terminal::TERM_FALLBACK));

    try {
        // The main body runs on this thread, inside the runtime.
        runtime::build_on_main_thread();
    } catch (const std::exception& e) {
        fmt::print(stderr, "fatal: {}\n", e.what());
        finish(101);
    }

    int status = 0;
    try {
        runtime::block_on(main_body(command));
    } catch (...) {
        write_stream(stderr, format_error_report(to_error(std::current_exception())));
        status = 1;
    }
    finish(status);
}

} // namespace zerun_server::cli
