/*
 * Finds the default interface and its current address and gateway by running the ip tool and
 * reading words out of its output. default_interface supplies the name that discover_addresses
 * then takes, and both go through run_ip and the small parsers above them. IPv4 failures throw,
 * whereas IPv6 lookup failures become warnings with the value left empty.
 */
#include "system/setup/network/discovery.hpp"

#include <vector>

#include "error.hpp"
#include "log.hpp"
#include "tools/command/runner.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::setup::network {

std::string_view family_name(IpFamily family) { return family == IpFamily::ipv4 ? "IPv4" : "IPv6"; }

namespace discovery {

namespace cmd = tools::command;

namespace {

std::optional<std::string> word_after(std::string_view output, std::string_view keyword)
{
    std::vector<std::string> words = tools::text::split_whitespace(tools::text::from_utf8_lossy(output));
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == keyword)
            return i + 1 < words.size() ? std::optional<std::string>(words[i + 1]) : std::nullopt;
    }
    return std::nullopt;
}

std::string_view family_flag(IpFamily family) { return family == IpFamily::ipv4 ? "-4" : "-6"; }

// One `ip` call. IPv6 calls report their failure at debug level: the caller turns it into a
// warning and goes on.
runtime::Task<std::string> run_ip(std::vector<std::string> args, IpFamily family)
{
    cmd::CommandOptions o;
    o.level = family == IpFamily::ipv4 ? log::Level::error : log::Level::debug;
    o.program = "ip";
    o.args = std::move(args);
    o.timeout_secs = IP_TIMEOUT_SECS;
    co_return co_await cmd::run_command_with_options(std::move(o));
}

} // namespace

std::optional<std::string> route_device(std::string_view route_output) { return word_after(route_output, "dev"); }

// A destination reached directly has no "via" in its route, so none here means no gateway and not
// a parse failure.
std::optional<std::string> route_gateway(std::string_view route_output) { return word_after(route_output, "via"); }

std::optional<std::string> first_address(std::string_view addr_output, IpFamily family)
{
    // The lines below are views into this string, so it has to stay alive for the whole loop.
    const std::string text = tools::text::from_utf8_lossy(addr_output);
    const std::string_view prefix = family == IpFamily::ipv4 ? "inet " : "inet6 ";
    for (std::string_view raw : tools::text::split_lines(text)) {
        std::string line = tools::text::trim_unicode(raw);
        if (!line.starts_with(prefix))
            continue;
        // Link-local addresses are passed over so that a later address of wider scope is found:
        // after "inet6 fe80::1/64 scope link" the search goes on to the next inet6 line.
        if (family == IpFamily::ipv6 && line.find(" scope link") != std::string::npos)
            continue;
        std::vector<std::string> words = tools::text::split_whitespace(line);
        if (words.size() >= 2)
            return words[1];
        return std::nullopt;
    }
    return std::nullopt;
}

runtime::Task<std::string> default_interface()
{
    // Asking for the route to a probe destination lets the kernel's own routing decision name the
    // interface.
    std::vector<std::string> args{"-4", "route", "get", std::string(IPV4_PROBE_DESTINATION)};
    std::string out = co_await run_ip(std::move(args), IpFamily::ipv4);
    std::optional<std::string> dev = route_device(out);
    // The name becomes a file name below /etc/network/interfaces.d.
    if (!dev || dev->find('/') != std::string::npos || *dev == "." || *dev == "..")
        throw Error("Failed to determine default network interface");
    co_return *dev;
}

runtime::Task<DiscoveredAddress> discover_addresses(std::string interface, IpFamily family)
{
    DiscoveredAddress found;
    const std::string flag(family_flag(family));
    const std::string destination(family == IpFamily::ipv4 ? IPV4_PROBE_DESTINATION : IPV6_PROBE_DESTINATION);
    const bool tolerant = family == IpFamily::ipv6;

    // The two lookups are independent: when the IPv6 route fails, the address is still asked for,
    // so one value can be known without the other.
    std::optional<std::string> route;
    try {
        std::vector<std::string> args{flag, "route", "get", destination};
        route = co_await run_ip(std::move(args), family);
    } catch (const Error& e) {
        if (!tolerant)
            throw;
        ZLOG_WARN(LOG_TARGET, "IPv6 route lookup failed, the IPv6 gateway is unknown: {}", e.message());
    }
    if (route)
        found.gateway = route_gateway(*route);

    std::optional<std::string> addrs;
    try {
        std::vector<std::string> args{flag, "addr", "show", "dev", interface};
        addrs = co_await run_ip(std::move(args), family);
    } catch (const Error& e) {
        if (!tolerant)
            throw;
        ZLOG_WARN(LOG_TARGET, "IPv6 address lookup on {} failed, the IPv6 address is unknown: {}", interface,
                  e.message());
    }
    if (addrs)
        found.address = first_address(*addrs, family);
    co_return found;
}

} // namespace discovery

} // namespace zerun_server::system::setup::network
