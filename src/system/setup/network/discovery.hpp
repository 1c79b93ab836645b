#pragma once
// What the host says about its default network interface: the interface of the IPv4 route
// toward a public address, and per address family the first address on it and the next hop of
// the route lookup. Everything comes from the `ip` tool (5 s per call).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime.hpp"

namespace zerun_server::system::setup::network {

// The network section writes every record under this target, discovery included.
inline constexpr std::string_view LOG_TARGET = "zerun_server::system::setup::network::config";

enum class IpFamily { ipv4, ipv6 };

// "IPv4" or "IPv6".
std::string_view family_name(IpFamily family);

struct DiscoveredAddress {
    // The first address of the family with its prefix length ("192.0.2.10/24").
    std::optional<std::string> address;
    // The next hop of the route lookup.
    std::optional<std::string> gateway;
    bool operator==(const DiscoveredAddress&) const = default;
};

namespace discovery {

inline constexpr std::uint64_t IP_TIMEOUT_SECS = 5;

// The destinations of the route lookups: any public address will do. IPv6 asks for a global one
// so that the answer carries the default route's next hop.
inline constexpr std::string_view IPV4_PROBE_DESTINATION = "1";
inline constexpr std::string_view IPV6_PROBE_DESTINATION = "2000::1";

// The word after the first word "dev" of a route lookup's output; none when there is no "dev" or
// nothing follows it.
std::optional<std::string> route_device(std::string_view route_output);
// The word after the first word "via".
std::optional<std::string> route_gateway(std::string_view route_output);
// The second word of the first "inet " line (IPv4) or of the first "inet6 " line that is not
// link-local (IPv6) of `ip addr show` output.
std::optional<std::string> first_address(std::string_view addr_output, IpFamily family);

// `ip -4 route get 1`: the interface. Fails with the runner's error when the lookup fails, and
// with "Failed to determine default network interface" when the output names none.
runtime::Task<std::string> default_interface();

// The family's address and gateway on the interface. An IPv4 look-up that fails is the runner's
// error; an IPv6 one that fails (IPv6 disabled, no IPv6 route) leaves that value unknown and logs
// a warning, so a host without IPv6 can still be configured.
runtime::Task<DiscoveredAddress> discover_addresses(std::string interface, IpFamily family);

} // namespace discovery

} // namespace zerun_server::system::setup::network
