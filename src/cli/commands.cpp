/*
 * Maps a parsed command line to the code that runs it, through one constant table searched from
 * top to bottom. A lookup builds the command's path from the nested subcommands, then takes the
 * first row with that path whose selector fits the innermost arguments. The row supplies a summary
 * function, which turns the arguments into a short text, and a coroutine handler, which passes
 * them to a subsystem. Row order therefore matters wherever several rows share a path.
 */
#include "cli/commands.hpp"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "cli/credentials.hpp"
#include "cli/dispatch.hpp"
#include "cli/download.hpp"
#include "cli/firewall.hpp"
#include "cli/log_command.hpp"
#include "cli/server.hpp"
#include "cli/setup.hpp"
#include "cli/trim.hpp"
#include "cli/validation.hpp"
#include "manager/updater/orchestration.hpp"
#include "manager/updater/remote.hpp"
#include "system/firewall/blocklist/mod.hpp"
#include "system/updater.hpp"

namespace zerun_server::cli::commands {

using dispatch::required_arg;

namespace {

// ---- summaries ----------------------------------------------------------------------------------

std::size_t char_count(std::string_view text)
{
    // Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. The two
    // bytes of "é", C3 A9, count as one.
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

std::string family_of(const ArgMatches& args) { return args.get_flag("ipv6") ? "ipv6" : "ipv4"; }
// The fallback keeps the summary from failing when no name is present.
std::string entry_name(const ArgMatches& args) { return args.get_one("name").value_or("legacy_manager"); }

std::string service_summary(const ArgMatches&) { return "mode=daemon"; }

// Says only whether a password came with the arguments, never its value, because the summary is
// meant for the log.
std::string credentials_set_summary(const ArgMatches& args)
{
    return fmt::format("action=set name={} password={}", entry_name(args),
                       args.get_one("password") ? "provided" : "prompted");
}

std::string credentials_clear_summary(const ArgMatches& args)
{
    return fmt::format("action=clear name={}", entry_name(args));
}

// The row using this is selected only when the option has a value, so the empty fallback is just a
// guard.
std::string update_manager_summary(const ArgMatches& args)
{
    return fmt::format("action=manager target={}", args.get_one("manager").value_or(""));
}

std::string update_zerun_summary(const ArgMatches&) { return "action=zerun"; }
std::string update_system_summary(const ArgMatches&) { return "action=system"; }

// The source URL is replaced by fixed text and the path is reduced to whether one was given, so
// neither value appears in the summary.
std::string download_summary(const ArgMatches& args)
{
    return fmt::format("destination={} login={} source_url=<redacted>", args.get_one("path") ? "explicit" : "default",
                       args.get_flag("login") ? "true" : "false");
}

// Missing values get placeholders instead of an error, so a summary can be made before the handler
// checks its required arguments.
std::string trim_summary(const ArgMatches& args)
{
    return fmt::format("file={} lines={}", args.get_one("file").value_or("<missing>"),
                       args.get_u64("lines").value_or(TRIM_DEFAULT_LINES));
}

// Gives the length of the message in code points and leaves out its text. An absent caller is
// shown as "cli" here, while the handler passes it on as absent.
std::string log_summary(const ArgMatches& args)
{
    return fmt::format("level={} caller={} message_len={}", args.get_one("level").value_or("<missing>"),
                       args.get_one("caller").value_or("cli"), char_count(args.get_one("message").value_or("")));
}

std::string firewall_update_summary(const ArgMatches&) { return "action=update"; }
std::string firewall_show_summary(const ArgMatches& args) { return "action=show family=" + family_of(args); }
std::string firewall_blocklist_summary(const ArgMatches& args) { return "action=blocklist family=" + family_of(args); }
std::string firewall_geoip_summary(const ArgMatches& args) { return "action=geoip family=" + family_of(args); }

std::string setup_summary(const ArgMatches& args)
{
    return fmt::format("section={}", args.get_one("section").value_or("all"));
}

// ---- handlers -----------------------------------------------------------------------------------
// Each reads its arguments and calls the subsystem that does the work.

Task<void> run_service(const ArgMatches&) { co_await server::run_service(); }

Task<void> run_credentials_set(const ArgMatches& args) { co_await credentials::run_credentials_set(args); }
Task<void> run_credentials_clear(const ArgMatches& args) { co_await credentials::run_credentials_clear(args); }

Task<void> run_update_manager(const ArgMatches& args)
{
    // The path is a local of the coroutine, so it stays alive while the update is awaited.
    // Validation comes first: a path it refuses throws an Error and the update never starts.
    std::string path = required_arg(args, "manager");
    validation::validate_manager_path(path);
    co_await manager::updater::update_remote_file(path, false);
}

Task<void> run_update_zerun(const ArgMatches&) { co_await manager::updater::run_update(false); }

Task<void> run_system_update(const ArgMatches&)
{
    co_await zerun_server::system::updater::run_system_update(true);
}

Task<void> run_download(const ArgMatches& args) { co_await download::run_download(args); }

Task<void> run_trim(const ArgMatches& args) { co_await trim::run_trim(args); }

Task<void> run_log(const ArgMatches& args)
{
    // Level and message are required, but the caller stays optional and is handed on unchanged.
    log_command::LogArgs entry{required_arg(args, "level"), args.get_one("caller"), required_arg(args, "message")};
    co_await log_command::run_log_command(std::move(entry));
}

Task<void> run_firewall_update(const ArgMatches&)
{
    // The count is printed only once the update has finished; if it throws, nothing is printed.
    std::uint64_t count = co_await system::firewall::blocklist::update_blocklist();
    fmt::print("Firewall blocklist now contains {} entries\n", count);
    // Output to a pipe or file is buffered, so the flush makes the line appear at once.
    std::fflush(stdout);
}

Task<void> run_firewall_show(const ArgMatches& args)
{
    // The same flag that picks the family in the summary is converted here to the value the
    // firewall code takes.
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

// An absent section is passed on as absent; the word "all" exists only in the summary.
Task<void> run_setup(const ArgMatches& args) { co_await setup::run_setup_command(args.get_one("section")); }

// The firewall handlers' own subsystems check root first as well; the table says so, so the
// check comes before anything else of the command.
constexpr Command TABLE[] = {
    {"service", "", service_summary, run_service, true, Logger::required},
    {"credentials set", "", credentials_set_summary, run_credentials_set, true},
    {"credentials clear", "", credentials_clear_summary, run_credentials_clear, true},
    // --manager wins over --zerun.
    {"update", "manager", update_manager_summary, run_update_manager},
    {"update", "zerun", update_zerun_summary, run_update_zerun},
    {"update", "", update_system_summary, run_system_update},
    {"download", "", download_summary, run_download},
    {"trim", "", trim_summary, run_trim},
    {"log", "", log_summary, run_log},
    {"firewall update", "", firewall_update_summary, run_firewall_update, true},
    {"firewall show", "", firewall_show_summary, run_firewall_show, true},
    {"firewall blocklist", "", firewall_blocklist_summary, run_firewall_blocklist, true},
    {"firewall geoip", "", firewall_geoip_summary, run_firewall_geoip, true},
    {"setup", "", setup_summary, run_setup},
};

bool selected(const Command& row, const ArgMatches& args)
{
    // A selector may name an option with a value, such as "manager", or a plain flag, such as
    // "zerun", so both lookups are tried. An empty selector always matches, which is why such a
    // row must come after the selective rows of its path.
    return row.selector.empty() || args.get_one(row.selector) || args.get_flag(row.selector);
}

} // namespace

// The span refers to the constant table itself, so it stays valid for the whole run and nothing
// has to be freed.
std::span<const Command> table() { return TABLE; }

// Follows the chosen subcommands down to the last one. With no subcommand the result is args
// itself. It is a reference, not a copy, so it must not be kept beyond the arguments it came from.
const ArgMatches& innermost(const ArgMatches& args)
{
    const ArgMatches* current = &args;
    while (auto sub = current->subcommand())
        current = sub->second;
    return *current;
}

// The path is built from the outer arguments, but selectors are looked up in the innermost ones,
// where the options of a nested command are found. For "update" with both --manager and --zerun,
// the "manager" row is met first and returned.
const Command* find(std::string_view name, const ArgMatches& args)
{
    const std::string path = dispatch::command_label(name, args);
    const ArgMatches& leaf = innermost(args);
    for (const Command& row : TABLE)
        if (row.path == path && selected(row, leaf))
            return &row;
    return nullptr;
}

bool is_group(std::string_view name)
{
    // A row counts only if its path continues with a blank right after the name. "firewall" fits
    // "firewall show", whose blank is at index 8, but "fire" does not, as a "w" follows it. The
    // length test comes first so that the index stays in range; it also keeps "update" from being
    // a group, since its rows have no longer path.
    for (const Command& row : TABLE)
        if (row.path.size() > name.size() && row.path.starts_with(name) && row.path[name.size()] == ' ')
            return true;
    return false;
}

Logger logger_of(std::string_view name)
{
    // Whole paths are compared, so a group name such as "credentials" equals no row and gets the
    // best-effort start. Rows sharing a path must agree on their logger, because the first one
    // decides.
    for (const Command& row : TABLE)
        if (row.path == name)
            return row.logger;
    return Logger::best_effort;
}

} // namespace zerun_server::cli::commands
