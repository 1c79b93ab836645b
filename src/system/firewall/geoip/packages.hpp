#pragma once
// The packages GeoIP blocking needs, and their installation when some are missing.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"

namespace zerun_server::system::firewall::geoip::packages {

using runtime::Task;

inline constexpr std::array<std::string_view, 7> GEOIP_PACKAGES{
    "geoip-database",       "libgeoip1",           "libnet-cidr-lite-perl", "libtext-csv-xs-perl",
    "xtables-addons-common", "xtables-addons-dkms", "linux-headers-amd64",
};

// The names a member of GEOIP_PACKAGES may be installed under (libgeoip1 became libgeoip1t64).
std::vector<std::string> geoip_package_candidates(std::string_view name);
// Installs the members none of whose names dpkg has installed; true when it installed any.
Task<bool> install_geoip_packages();

} // namespace zerun_server::system::firewall::geoip::packages
