#pragma once
// The firewall's small toolkit: the address family and what it selects (tools, rules file, ICMP
// protocol), the names of the two chains this system owns, and the lookup of the iptables tools.

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zerun_server::system::firewall {

inline constexpr std::string_view TARGET = "zerun_server::system::firewall";

enum class IpFamily { ipv4, ipv6 };

// Wherever both families are handled, IPv4 comes first.
inline constexpr std::array<IpFamily, 2> IP_FAMILIES{IpFamily::ipv4, IpFamily::ipv6};

// "IPv4" or "IPv6", as messages write the family.
constexpr std::string_view family_label(IpFamily family)
{
    return family == IpFamily::ipv4 ? "IPv4" : "IPv6";
}
// "iptables" or "ip6tables".
constexpr std::string_view rule_tool(IpFamily family)
{
    return family == IpFamily::ipv4 ? "iptables" : "ip6tables";
}
// "iptables-save" or "ip6tables-save".
constexpr std::string_view save_tool(IpFamily family)
{
    return family == IpFamily::ipv4 ? "iptables-save" : "ip6tables-save";
}
// "iptables-restore" or "ip6tables-restore".
constexpr std::string_view restore_tool(IpFamily family)
{
    return family == IpFamily::ipv4 ? "iptables-restore" : "ip6tables-restore";
}
// Where the boot-time restore service reads the family's saved rules.
constexpr std::string_view rules_file(IpFamily family)
{
    return family == IpFamily::ipv4 ? "/etc/iptables/rules.v4" : "/etc/iptables/rules.v6";
}
// The ICMP protocol name of the family's baseline accept rule.
constexpr std::string_view icmp_protocol(IpFamily family)
{
    return family == IpFamily::ipv4 ? "icmp" : "icmpv6";
}

// The user chains of the filter table that this system creates and fills, in both families.
inline constexpr std::string_view BLOCKLIST_CHAIN = "BLOCKLIST";
inline constexpr std::string_view GEOIP_CHAIN = "GEOIP";

// Where the firewall tools are looked for, in this order. Only the rule, save and restore tools
// of both families are looked up here.
inline constexpr std::array<std::string_view, 6> TOOL_SEARCH_DIRS{
    "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin",
};

using ToolCandidates = std::array<std::string, TOOL_SEARCH_DIRS.size()>;

// The candidate paths of a tool: each search directory, "/" and the name.
ToolCandidates tool_candidates(std::string_view tool);

// The first candidate that is a regular file once symbolic links are followed (the execute
// permission is not examined); the bare tool name when none is, for the runner's PATH lookup.
// Looked up afresh at every call.
std::string resolve_binary(std::string_view tool, const ToolCandidates& candidates);

// resolve_binary over the tool's candidates in TOOL_SEARCH_DIRS.
std::string resolve_tool(std::string_view tool);

} // namespace zerun_server::system::firewall

template <>
struct fmt::formatter<zerun_server::system::firewall::IpFamily> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(zerun_server::system::firewall::IpFamily family, Ctx& ctx) const
    {
        return fmt::formatter<std::string_view>::format(zerun_server::system::firewall::family_label(family), ctx);
    }
};
