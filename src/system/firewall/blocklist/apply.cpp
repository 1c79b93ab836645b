/*
 * Turns the entry list into one restore script per IP family and feeds it to that family's restore
 * tool on standard input. Loading a whole list in one run avoids starting a process per rule.
 */
#include "system/firewall/blocklist/apply.hpp"

#include <fmt/format.h>

#include "error.hpp"
#include "tools/command/runner.hpp"

namespace zerun_server::system::firewall::blocklist::apply {

std::string build_blocklist_restore_script(std::span<const BlocklistEntry> entries, IpFamily family)
{
    const std::string_view chain = BLOCKLIST_CHAIN;
    // The script of a full list runs to tens of megabytes: size it once.
    std::size_t size = 64 + 4 * chain.size();
    // The 16 is the fixed text of a rule line: 3 for "-A ", 4 for " -s " and 9 for " -j DROP" with
    // its line feed. Change it along with the loop below.
    for (const auto& e : entries)
        if (e.family == family)
            size += e.cidr.size() + chain.size() + 16;
    std::string script;
    script.reserve(size);
    script += "*filter\n";
    fmt::format_to(std::back_inserter(script), ":{} - [0:0]\n-F {}\n", chain, chain);
    for (const auto& e : entries) {
        if (e.family != family)
            continue;
        script += "-A ";
        script += chain;
        script += " -s ";
        script += e.cidr;
        script += " -j DROP\n";
    }
    // A packet that matches no entry returns to the calling chain. The tool applies the table's
    // changes at COMMIT.
    fmt::format_to(std::back_inserter(script), "-A {} -j RETURN\nCOMMIT\n", chain);
    return script;
}

Task<void> restore_blocklist_chain(std::string program, std::span<const BlocklistEntry> entries,
                                   std::string label, IpFamily family)
{
    std::string script = build_blocklist_restore_script(entries, family);
    // Without "--noflush" the restore would also empty the table's other chains, the baseline
    // accept rules included.
    std::vector<std::string> args{"-w", "--noflush"};
    try {
        co_await tools::command::run_command_with_stdin(std::move(program), std::move(args), std::move(script),
                                                        RESTORE_TIMEOUT_SECS);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to apply {} blocklist rules", label));
    }
}

Task<void> apply_blocklist(std::span<const BlocklistEntry> entries)
{
    // If this fails, IPv6 is not attempted; if only IPv6 fails, the new IPv4 list stays in force.
    co_await restore_blocklist_chain(resolve_tool(restore_tool(IpFamily::ipv4)), entries,
                                     std::string(family_label(IpFamily::ipv4)), IpFamily::ipv4);
    co_await restore_blocklist_chain(resolve_tool(restore_tool(IpFamily::ipv6)), entries,
                                     std::string(family_label(IpFamily::ipv6)), IpFamily::ipv6);
}

} // namespace zerun_server::system::firewall::blocklist::apply
