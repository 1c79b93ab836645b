#include "system/firewall/blocklist/mod.hpp"

#include "tools/text.hpp"

#include <fmt/format.h>

#include "tools/privilege.hpp"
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
    for (std::string_view line : tools::text::split_lines(listing))
        if (line == HOOK_RULE_LINE)
            return true;
    return false;
}

Task<bool> hook_listed(std::string program)
{
    std::vector<std::string> args{"-w", "-S", "INPUT"};
    try {
        co_return listing_has_hook(co_await tools::command::run_command_quiet(std::move(program), std::move(args),
                                                                             HOOK_LIST_TIMEOUT_SECS));
    } catch (const Error&) {
        // The listing failed: the chain and hook checks decide.
        co_return false;
    }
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

Task<void> ensure_chains_and_hooks()
{
    // Listing the chain ("-n -L") and checking the hook ("-C") make the nft-based tools load the
    // whole chain: with a full list that takes seconds and, past about 200000 entries, longer
    // than the probes may run, after which the hook would be inserted a second time. Listing
    // INPUT alone stays fast at any size, and a hook found there also proves the chain exists (a
    // rule cannot jump to a missing chain), so the slow probes run only for a family whose hook
    // is not listed.
    bool hooked_v4 = co_await hook_listed(resolve_tool(rule_tool(IpFamily::ipv4)));
    bool hooked_v6 = co_await hook_listed(resolve_tool(rule_tool(IpFamily::ipv6)));
    if (!hooked_v4)
        co_await ensure_chain_of(IpFamily::ipv4);
    if (!hooked_v6)
        co_await ensure_chain_of(IpFamily::ipv6);
    if (!hooked_v4)
        co_await rules::ensure_rule(resolve_tool(rule_tool(IpFamily::ipv4)), hook_check_args(), hook_insert_args());
    if (!hooked_v6)
        co_await rules::ensure_rule(resolve_tool(rule_tool(IpFamily::ipv6)), hook_check_args(), hook_insert_args());
}

Task<std::uint64_t> update_blocklist()
{
    tools::privilege::ensure_root();

    co_await ensure_chains_and_hooks();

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
