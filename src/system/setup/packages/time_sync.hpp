#pragma once
// Time synchronisation after chrony is installed: the system time zone set to UTC through
// /etc/timezone and /etc/localtime, chrony enabled and started, the clock stepped at once.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime.hpp"

namespace zerun_server::system::setup::packages::time_sync {

inline constexpr std::string_view LOG_TARGET = "zerun_server::system::setup::packages::time_sync";

inline constexpr std::string_view TIMEZONE_NAME = "Etc/UTC";
inline constexpr std::string_view ZONE_FILE = "/usr/share/zoneinfo/Etc/UTC";
inline constexpr std::string_view TIMEZONE_FILE = "/etc/timezone";
inline constexpr std::string_view LOCALTIME_LINK = "/etc/localtime";
inline constexpr std::uint64_t SERVICE_TIMEOUT_SECS = 30;
inline constexpr int CLOCK_STEP_ATTEMPTS = 3;
inline constexpr long long CLOCK_STEP_PAUSE_MS = 1000;

// Writes the zone name to /etc/timezone and points /etc/localtime at the zone file. The new link
// is made under a temporary name in /etc and renamed over the old entry, so there is always one.
runtime::Task<void> set_system_timezone(std::string zone);

// The time zone, `systemctl enable --now chrony`, then `chronyc -a makestep` up to three times
// (a failed clock step is only logged).
runtime::Task<void> configure_time_sync();

} // namespace zerun_server::system::setup::packages::time_sync
