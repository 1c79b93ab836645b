#pragma once
// The country database under /usr/share/xt_geoip: downloaded and built by the xtables-addons
// programs, retried, and when upstream fails the existing data reused with a warning by its age.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime.hpp"

namespace zerun_server::system::firewall::geoip::database {

using runtime::Task;

inline constexpr std::string_view GEOIP_DATA_DIR = "/usr/share/xt_geoip";
inline constexpr std::string_view XT_GEOIP_DL = "/usr/libexec/xtables-addons/xt_geoip_dl";
inline constexpr std::string_view XT_GEOIP_BUILD = "/usr/libexec/xtables-addons/xt_geoip_build";
inline constexpr std::array<std::string_view, 2> DKMS_PATHS{"/usr/sbin/dkms", "/usr/bin/dkms"};

inline constexpr unsigned DOWNLOAD_ATTEMPTS = 3;
inline constexpr std::uint64_t DOWNLOAD_TIMEOUT_SECS = 120;
inline constexpr std::uint64_t BUILD_TIMEOUT_SECS = 900;
inline constexpr std::uint64_t REUSED_DATA_INFO_AGE_SECS = 86400;
inline constexpr std::uint64_t REUSED_DATA_WARN_AGE_SECS = 604800;

// Where the database work puts the downloaded country data: a fresh directory below it, removed
// afterwards.
inline constexpr std::string_view GEOIP_WORK_PARENT = "/srv/zerun/tmp";

enum class GeoipRefreshOutcome { SkippedMissingPackages, Refreshed, ReusedLocalData };
std::string_view describe(GeoipRefreshOutcome outcome);

// Timing of the download retries, adjustable for tests.
struct DownloadTiming {
    std::uint64_t attempt_timeout_secs = DOWNLOAD_TIMEOUT_SECS;
    long long pause_ms = 5000;
    std::uint64_t build_timeout_secs = BUILD_TIMEOUT_SECS;
};

// Whether dkms and both xtables-addons programs are there.
bool geoip_tools_present();
Task<void> ensure_geoip_data_dir();
Task<void> download_and_build_geoip_database(DownloadTiming timing = {});
using FileTime = std::chrono::system_clock::time_point;
// The newest modification time of the directories and regular files below dir (none: empty).
std::optional<FileTime> newest_modification_time(const std::string& dir);
std::string format_age(std::chrono::nanoseconds age);
void warn_reusing_local_geoip_data(const std::string& upstream_error, std::chrono::nanoseconds age);
Task<GeoipRefreshOutcome> refresh_geoip_database(DownloadTiming timing = {});

} // namespace zerun_server::system::firewall::geoip::database
