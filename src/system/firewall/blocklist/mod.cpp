#include "system/firewall/blocklist/mod.hpp"

#include <fmt/format.h>

#include "cli/validation.hpp"
#include "config/store.hpp"
#include "error.hpp"
#include "log.hpp"
#include "system/firewall/rules.hpp"
#include "tools/command/runner.hpp"

namespace zerun_server::system::firewall::blocklist {

std::vector<std::string> hook_check_args()
{
    return {"-w", "-C", "INPUT", "-m", "comment", "--comment", "Blocklist", "-j", std::string(BLOCKLIST_CHAIN)};
}

std::vector<std::string> hook_insert_args()
{
    return {"-w", "-I", "INPUT", "2", "-m", "comment", "--comment", "Blocklist", "-j", std::string(BLOCKLIST_CHAIN)};
}

bool listing_has_hook(std::string_view listing)
{
    std::size_t pos = 0;
    while (pos < listing.size()) {
        std::size_t end = listing.find('\n', pos);
        if (end == std::string_view::npos)
            end = listing.size();
        std::string_view line = listing.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line == HOOK_RULE_LINE)
            return true;
        pos = end + 1;
    }
    return false;
}

Task<void> ensure_blocklist_hook(std::string program)
{
    // With a large chain behind the hook, the "-C" check makes the tool load the whole chain and
    // can outlast its time limit, after which the hook would be inserted a second time. Listing
    // INPUT alone stays fast at any size, so it is asked first.
    std::vector<std::string> list_args{"-w", "-S", "INPUT"};
    try {
        std::string listing =
            co_await tools::command::run_command_quiet(program, std::move(list_args), HOOK_LIST_TIMEOUT_SECS);
        if (listing_has_hook(listing))
            co_return;
    } catch (const Error&) {
        // The listing failed: the check and insertion below decide.
    }
    co_await rules::ensure_rule(std::move(program), hook_check_args(), hook_insert_args());
}

namespace {

Task<void> ensure_chain_of(IpFamily family)
{
    try {
        co_await rules::ensure_chain(resolve_tool(rule_tool(family)), std::string(BLOCKLIST_CHAIN));
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to ensure {} blocklist chain", family_label(family)));
    }
}

} // namespace

Task<std::uint64_t> update_blocklist()
{
    cli::validation::ensure_root();

    co_await ensure_chain_of(IpFamily::ipv4);
    co_await ensure_chain_of(IpFamily::ipv6);
    co_await ensure_blocklist_hook(resolve_tool(rule_tool(IpFamily::ipv4)));
    co_await ensure_blocklist_hook(resolve_tool(rule_tool(IpFamily::ipv6)));

    bool enabled = co_await runtime::run_blocking([] { return config::store::config_blocklist_enabled(); });
    if (!enabled) {
        co_await apply_blocklist({});
        co_await rules::save_firewall_rules();
        ZLOG_INFO(TARGET, "Firewall blocklist is disabled in config. Cleared existing blocklist rules");
        co_return 0;
    }

    std::vector<BlocklistEntry> entries =
        co_await download_blocklist(fmt::format("{}{}", BLOCKLIST_BASE_URL, BLOCKLIST_V4_PATH));
    std::vector<BlocklistEntry> v6 =
        co_await download_blocklist(fmt::format("{}{}", BLOCKLIST_BASE_URL, BLOCKLIST_V6_PATH));
    entries.insert(entries.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
    v6 = {};

    co_await apply_blocklist(entries);
    co_await rules::save_firewall_rules();
    ZLOG_INFO(TARGET, "Applied {} firewall blocklist entries", entries.size());
    co_return entries.size();
}

} // namespace zerun_server::system::firewall::blocklist
