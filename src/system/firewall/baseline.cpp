/*
 * Rebuilds the host's base packet filter for each IP family, which needs root. Old rules are
 * flushed first, then the chain policies are set, the accept rules ensured, the blocklist loaded
 * and, if enabled, the GeoIP rules refreshed. An error up to and including the blocklist step ends
 * the task and leaves the steps already taken in place; an Error from the GeoIP steps is only
 * logged.
 */
#include "system/firewall/configure.hpp"

#include <fmt/format.h>

#include "tools/privilege.hpp"
#include "config/store.hpp"
#include "error.hpp"
#include "log.hpp"
#include "system/firewall/blocklist/mod.hpp"
#include "system/firewall/mod.hpp"
#include "system/firewall/rules.hpp"
#include "tools/command/runner.hpp"

namespace zerun_server::system::firewall {

namespace cmd = tools::command;

namespace {

using cmd::args_of;

// Runs one tool call for a family and puts the message on top of the runner's error, so the caller
// learns which step failed.
Task<void> run_step(IpFamily family, std::vector<std::string> args, std::string message)
{
    try {
        co_await cmd::run_command(resolve_tool(rule_tool(family)), std::move(args), 30);
    } catch (const Error& e) {
        throw e.context(std::move(message));
    }
}

} // namespace

Task<void> configure_firewall(std::uint16_t ssh_port)
{
    tools::privilege::ensure_root();
    ZLOG_INFO(TARGET, "Starting firewall configuration");
    // An unset value counts as disabled.
    const bool geoip_enabled = config::store::config_geoip_enabled().value_or(false);

    for (IpFamily family : IP_FAMILIES) {
        // Without a chain name, -F empties every chain of the filter table but keeps the chains
        // and their policies. It must precede the rules below, which it would otherwise remove.
        auto args = args_of({"-w", "-F"});
        co_await run_step(family, std::move(args), fmt::format("Failed to flush {} firewall rules", family_label(family)));
    }
    struct Policy {
        std::string_view chain;
        std::string_view target;
    };
    static constexpr Policy policies[] = {{"INPUT", "DROP"}, {"FORWARD", "DROP"}, {"OUTPUT", "ACCEPT"}};
    for (Policy p : policies) {
        for (IpFamily family : IP_FAMILIES) {
            auto args = args_of({"-w", "-P", p.chain, p.target});
            co_await run_step(family, std::move(args),
                              fmt::format("Failed to set {} {} policy to {}", family_label(family), p.chain, p.target));
        }
    }

    const std::string port = std::to_string(ssh_port);
    // Each baseline rule as its add list; the check list is the same with "-C".
    auto with_check = [](std::vector<std::string> add, std::size_t verb_at) {
        // The verb follows "-w", so index 1 is replaced: "-w -A INPUT ..." becomes "-w -C INPUT
        // ...". A rule added to the table above must keep its verb there.
        std::vector<std::string> check = add;
        check[verb_at] = "-C";
        return std::pair{std::move(check), std::move(add)};
    };
    for (int row = 0; row < 4; ++row) {
        for (IpFamily family : IP_FAMILIES) {
            std::vector<std::string> add;
            switch (row) {
            case 0:
                // Inserted at the head of INPUT, while the other rows append. Without it, the DROP
                // policy would discard replies to connections the host opens itself.
                add = args_of({"-w", "-I", "INPUT", "-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "ACCEPT"});
                break;
            case 1:
                add = args_of({"-w", "-A", "INPUT", "-i", "lo", "-m", "comment", "--comment", "Interface lo", "-j",
                               "ACCEPT"});
                break;
            case 2:
                add = args_of({"-w", "-A", "INPUT", "-p", "tcp", "--dport", port, "-m", "comment", "--comment", "SSH",
                               "-j", "ACCEPT"});
                break;
            default:
                add = args_of({"-w", "-A", "INPUT", "-p", icmp_protocol(family), "-m", "comment", "--comment", "ICMP",
                               "-j", "ACCEPT"});
                break;
            }
            auto [check, add_list] = with_check(std::move(add), 1);
            co_await rules::ensure_rule(resolve_tool(rule_tool(family)), std::move(check), std::move(add_list));
        }
    }

    // Not caught here: an error skips the GeoIP steps, with the accept rules already in place.
    co_await blocklist::update_blocklist();

    if (geoip_enabled) {
        // Each GeoIP call has its own try block, so the readiness check still runs after a failed
        // refresh.
        try {
            co_await refresh_geoip_runtime_rules();
        } catch (const Error& e) {
            ZLOG_ERROR(TARGET, "GeoIP alarm: Failed to refresh GeoIP runtime rules after firewall baseline setup: {}", e);
        }
        try {
            co_await check_geoip_kernel_readiness();
        } catch (const Error& e) {
            ZLOG_WARN(TARGET, "Failed to evaluate GeoIP kernel readiness after firewall setup: {}", e);
        }
    } else {
        ZLOG_INFO(TARGET, "GeoIP firewall restrictions are disabled in config");
    }
    ZLOG_INFO(TARGET, "Firewall configuration completed");
}

} // namespace zerun_server::system::firewall
