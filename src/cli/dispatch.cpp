/*
 * Takes a parsed command through the steps of one run: logger start, label and summary, start
 * record, handler, end record. The flag returned by init_logger_or_warn has to be passed on to
 * both log functions, which write nothing when it is false. The summary and the handler both come
 * from the row that commands::find yields for the name and its nested arguments, so a command
 * without a row has neither. No state is kept here between calls.
 */
#include "cli/dispatch.hpp"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "config/store.hpp"
#include "log.hpp"
#include "tools/logger.hpp"
#include "tools/privilege.hpp"
#include "tools/text.hpp"

namespace zerun_server::cli::dispatch {

// ---- logger start, label, summary, records ----------------------------------------------------

std::string choose_log_spec(const config::store::AppConfig* config)
{
    if (config == nullptr)
        return "info";
    if (config->zerun_debug)
        return "debug";
    if (tools::text::ascii_lower(config->log_level) == "debug")
        return "info"; // debug logging is switched on by zerun_debug alone
    return config->log_level;
}

tools::logger::LogSettings log_settings(const config::store::AppConfig* config)
{
    tools::logger::LogSettings settings;
    settings.spec = choose_log_spec(config);
    // choose_log_spec has already turned a log_level of debug into "info", so zerun_debug is what
    // decides this.
    settings.debug_format = tools::text::ascii_lower(settings.spec) == "debug";
    return settings;
}

void start_program_logger()
{
    tools::logger::init_logger([] {
        std::shared_ptr<const config::store::AppConfig> config;
        try {
            config = config::store::load_config();
        } catch (const Error&) {
            // An unreadable configuration starts logging at "info", silently.
        }
        // After a failed load the pointer is still empty, and log_settings turns nullptr into
        // "info". The shared pointer keeps the configuration alive while the settings are built
        // from it.
        return log_settings(config.get());
    });
}

bool init_logger_or_warn(std::string_view name)
{
    return init_logger_or_warn(name, [] { start_program_logger(); }, geteuid());
}

bool init_logger_or_warn(std::string_view name, const std::function<void()>& start_logger, uid_t euid)
{
    if (commands::logger_of(name) == commands::Logger::required) {
        // The service needs root anyway; checking first keeps a non-root user from seeing a
        // permission error on the log directory instead of the reason.
        if (euid != 0)
            tools::privilege::ensure_root(euid);
        start_logger();
        return true;
    }
    if (euid != 0)
        return false;
    try {
        // An Error caught here costs the command its log records but not its run; the false result
        // silences both log functions later.
        start_logger();
        return true;
    } catch (const Error& e) {
        fmt::print(stderr, "Warning: Failed to initialize logger: {}\n", e);
        std::fflush(stderr);
        return false;
    }
}

std::string command_label(std::string_view name, const ArgMatches& args)
{
    std::string label(name);
    const ArgMatches* current = &args;
    // Each level holds the name and the matches of its chosen subcommand; the walk ends at the
    // level that has none.
    while (auto sub = current->subcommand()) {
        label += ' ';
        label += sub->first;
        current = sub->second;
    }
    return label;
}

std::optional<std::string> summarize_command(std::string_view name, const ArgMatches& args)
{
    if (const commands::Command* row = commands::find(name, args))
        return row->summary(commands::innermost(args));
    // A group without a (known) subcommand only shows its help.
    if (commands::is_group(name))
        return "action=help";
    return std::nullopt;
}

std::uint64_t elapsed_millis(std::chrono::nanoseconds elapsed)
{
    // 1,234,567,890 ns splits into 1 s and 234,567,890 ns, giving 1000 + 234 = 1234. What is left
    // below a millisecond is cut off, so 999,999 ns gives 0.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    auto sub_nanos = (elapsed - secs).count();
    return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(sub_nanos) / 1000000;
}

void log_cli_start(bool logger_started, std::string_view label, const std::optional<std::string>& summary)
{
    if (!logger_started)
        return;
    ZLOG_INFO(TARGET, "Starting CLI command `{}`", label);
    if (summary)
        ZLOG_DEBUG(TARGET, "CLI command details for `{}`: {}", label, *summary);
}

void log_cli_end(bool logger_started, std::string_view label, std::uint64_t elapsed_ms, const Error* error)
{
    if (!logger_started)
        return;
    if (error)
        ZLOG_ERROR(TARGET, "CLI command `{}` failed after {}ms: {}", label, elapsed_ms, *error);
    else
        ZLOG_INFO(TARGET, "CLI command `{}` completed in {}ms", label, elapsed_ms);
}

std::string required_arg(const ArgMatches& args, std::string_view id)
{
    // Looks at text values alone; a number stored with set_u64 counts as missing here.
    if (auto value = args.get_one(id))
        return *value;
    throw Error(fmt::format("required argument '{}' missing", id));
}

Task<void> run_cli_command(std::string name, const ArgMatches& args)
{
    const commands::Command* row = commands::find(name, args);
    if (!row) {
        // The parser lets none of these through.
        if (!commands::is_group(name))
            throw Error(fmt::format("Unknown command `{}`", name));
        auto sub = args.subcommand();
        if (!sub)
            throw Error(fmt::format("A subcommand of `{}` is required", name));
        throw Error(fmt::format("Unknown {} command `{}`", name, sub->first));
    }
    if (row->needs_root)
        tools::privilege::ensure_root();
    // args is held by reference across this wait, so the caller must keep it alive until the task
    // ends.
    co_await row->handler(commands::innermost(args));
}

} // namespace zerun_server::cli::dispatch
