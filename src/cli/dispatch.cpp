#include "cli/dispatch.hpp"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "cli/credentials.hpp"
#include "cli/download.hpp"
#include "cli/firewall.hpp"
#include "cli/log_command.hpp"
#include "cli/server.hpp"
#include "cli/trim.hpp"
#include "cli/validation.hpp"
#include "log.hpp"
#include "manager/updater/remote.hpp"
#include "system/firewall/blocklist/mod.hpp"
#include "tools/logger.hpp"
#include "tools/privilege.hpp"
#include "system/updater.hpp"

namespace zerun_server::cli::dispatch {

// ---- logger start, label, summary, records ----------------------------------------------------

bool init_logger_or_warn(std::string_view name)
{
    return init_logger_or_warn(name, [] { tools::logger::init_logger(); }, geteuid());
}

bool init_logger_or_warn(std::string_view name, const std::function<void()>& start_logger, uid_t euid)
{
    if (name == "service") {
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
    while (auto sub = current->subcommand()) {
        label += ' ';
        label += sub->first;
        current = sub->second;
    }
    return label;
}

namespace {

std::size_t char_count(std::string_view text)
{
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

std::string family_of(const ArgMatches& args) { return args.get_flag("ipv6") ? "ipv6" : "ipv4"; }

} // namespace

std::optional<std::string> summarize_command(std::string_view name, const ArgMatches& args)
{
    auto sub = args.subcommand();
    if (name == "service")
        return "mode=daemon";
    if (name == "credentials") {
        if (!sub)
            return "action=help";
        const ArgMatches& a = *sub->second;
        std::string entry = a.get_one("name").value_or("legacy_manager");
        if (sub->first == "set")
            return fmt::format("action=set name={} password={}", entry,
                               a.get_one("password") ? "provided" : "prompted");
        if (sub->first == "clear")
            return fmt::format("action=clear name={}", entry);
        return "action=help";
    }
    if (name == "update") {
        if (auto manager = args.get_one("manager"))
            return fmt::format("action=manager target={}", *manager);
        return args.get_flag("zerun") ? "action=zerun" : "action=system";
    }
    if (name == "download")
        return fmt::format("destination={} login={} source_url=<redacted>",
                           args.get_one("path") ? "explicit" : "default", args.get_flag("login") ? "true" : "false");
    if (name == "trim")
        return fmt::format("file={} lines={}", args.get_one("file").value_or("<missing>"),
                           args.get_u64("lines").value_or(TRIM_DEFAULT_LINES));
    if (name == "log")
        return fmt::format("level={} caller={} message_len={}", args.get_one("level").value_or("<missing>"),
                           args.get_one("caller").value_or("cli"), char_count(args.get_one("message").value_or("")));
    if (name == "firewall") {
        if (!sub)
            return "action=help";
        if (sub->first == "show" || sub->first == "blocklist" || sub->first == "geoip")
            return fmt::format("action={} family={}", sub->first, family_of(*sub->second));
        if (sub->first == "update")
            return "action=update";
        return "action=help";
    }
    if (name == "setup")
        return fmt::format("section={}", args.get_one("section").value_or("all"));
    return std::nullopt;
}

std::uint64_t elapsed_millis(std::chrono::nanoseconds elapsed)
{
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

Error not_available(std::string_view label)
{
    return Error(fmt::format("The command `{}` is not available in this build", label));
}

std::string required_arg(const ArgMatches& args, std::string_view id)
{
    if (auto value = args.get_one(id))
        return *value;
    throw Error(fmt::format("required argument '{}' missing", id));
}

// ---- one handler per command --------------------------------------------------------------------
// Each reads its arguments and calls the subsystem that does the work.

namespace {

Task<void> run_service(const ArgMatches&) { co_await server::run_service(); }

Task<void> run_update_manager(const std::string& path)
{
    validation::validate_manager_path(path);
    co_await manager::updater::update_remote_file(path, false);
}

Task<void> run_update_zerun()
{
    throw not_available("update --zerun");
    co_return;
}

Task<void> run_system_update()
{
    co_await zerun_server::system::updater::run_system_update(true);
}

Task<void> run_update(const ArgMatches& args)
{
    // --manager wins over --zerun.
    if (auto manager = args.get_one("manager"))
        co_await run_update_manager(*manager);
    else if (args.get_flag("zerun"))
        co_await run_update_zerun();
    else
        co_await run_system_update();
}

Task<void> run_download(const ArgMatches& args) { co_await download::run_download(args); }

Task<void> run_trim(const ArgMatches& args) { co_await trim::run_trim(args); }

Task<void> run_log(const ArgMatches& args)
{
    log_command::LogArgs entry{required_arg(args, "level"), args.get_one("caller"), required_arg(args, "message")};
    co_await log_command::run_log_command(std::move(entry));
}

Task<void> run_firewall_update(const ArgMatches&)
{
    std::uint64_t count = co_await system::firewall::blocklist::update_blocklist();
    fmt::print("Firewall blocklist now contains {} entries\n", count);
    std::fflush(stdout);
}

Task<void> run_firewall_show(const ArgMatches& args)
{
    co_await cli::firewall::run_firewall_show(cli::firewall::family_from_flags(args.get_flag("ipv6")));
}

Task<void> run_firewall_blocklist(const ArgMatches& args)
{
    co_await cli::firewall::run_firewall_blocklist(cli::firewall::family_from_flags(args.get_flag("ipv6")));
}

Task<void> run_firewall_geoip(const ArgMatches& args)
{
    co_await cli::firewall::run_firewall_geoip(cli::firewall::family_from_flags(args.get_flag("ipv6")));
}

Task<void> run_setup(const ArgMatches&)
{
    throw not_available("setup");
    co_return;
}

Task<void> run_credentials(const ArgMatches& args)
{
    auto sub = args.subcommand();
    if (sub && sub->first == "set")
        co_await credentials::run_credentials_set(*sub->second);
    else if (sub && sub->first == "clear")
        co_await credentials::run_credentials_clear(*sub->second);
    else
        throw Error("A subcommand of `credentials` is required");
}

Task<void> run_firewall(const ArgMatches& args)
{
    auto sub = args.subcommand();
    if (!sub)
        throw Error("A subcommand of `firewall` is required");
    if (sub->first == "show")
        co_await run_firewall_show(*sub->second);
    else if (sub->first == "geoip")
        co_await run_firewall_geoip(*sub->second);
    else if (sub->first == "update")
        co_await run_firewall_update(*sub->second);
    else if (sub->first == "blocklist")
        co_await run_firewall_blocklist(*sub->second);
    else
        throw Error(fmt::format("Unknown firewall command `{}`", sub->first));
}

} // namespace

Task<void> run_cli_command(std::string name, const ArgMatches& args)
{
    if (name == "service")
        co_await run_service(args);
    else if (name == "log")
        co_await run_log(args);
    else if (name == "trim")
        co_await run_trim(args);
    else if (name == "setup")
        co_await run_setup(args);
    else if (name == "update")
        co_await run_update(args);
    else if (name == "download")
        co_await run_download(args);
    else if (name == "firewall")
        co_await run_firewall(args);
    else if (name == "credentials")
        co_await run_credentials(args);
    else
        throw Error(fmt::format("Unknown command `{}`", name));
}

} // namespace zerun_server::cli::dispatch
