#pragma once
// The GEOIP chain: one drop rule per blocked country in both families.

#include <array>
#include <string_view>

#include "runtime.hpp"

namespace zerun_server::system::firewall::geoip::chain {

using runtime::Task;

struct Country {
    std::string_view code;
    std::string_view name;
};

// The countries whose traffic the GEOIP chain drops, in the order their rules are appended.
extern const std::array<Country, 56> GEOIP_BLOCKED_COUNTRIES;

// The chain: created, hooked at INPUT position 1, flushed and filled in both families.
Task<void> apply_geoip_chain();

} // namespace zerun_server::system::firewall::geoip::chain
