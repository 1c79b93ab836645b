#pragma once
// The firewall as a whole: the baseline of both families with the blocklist and GeoIP on top,
// the GeoIP runtime rules, and the report on the GeoIP module's readiness per installed kernel.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"

namespace zerun_server::system::firewall {

using runtime::Task;

// Resets the filter table of both families to the default-drop baseline with established
// traffic, loopback, the SSH port and ICMP accepted; then the blocklist and, when enabled, GeoIP.
Task<void> configure_firewall(std::uint16_t ssh_port);

// Refreshes the GeoIP database and rebuilds the GEOIP chain of both families.
Task<void> refresh_geoip_runtime_rules();

enum class MissingKernelSeverity { None, OlderOnly, RunningKernel, RebootRelevant };

// Natural order of kernel release texts: digit runs compare as numbers, other runs byte-wise.
// Negative, zero or positive as a is older than, equal to or newer than b.
int compare_releases(std::string_view a, std::string_view b);

MissingKernelSeverity missing_kernel_severity(std::string_view running, const std::vector<std::string>& missing);

// True when GeoIP rules work on the running kernel and no alarm was raised; logs its findings.
Task<bool> check_geoip_kernel_readiness();

} // namespace zerun_server::system::firewall
