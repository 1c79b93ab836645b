#pragma once
// Per-country blocking with the xt_geoip kernel module: its packages, its DKMS build and load,
// the country database under /usr/share/xt_geoip, the readiness of every installed kernel, and
// the GEOIP chain of drop rules in both families.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"

namespace zerun_server::system::firewall::geoip {

using runtime::Task;

inline constexpr std::string_view TARGET = "zerun_server::system::firewall::geoip";

struct Country {
    std::string_view code;
    std::string_view name;
};

// The countries whose traffic the GEOIP chain drops, in the order their rules are appended.
extern const std::array<Country, 56> GEOIP_BLOCKED_COUNTRIES;

inline constexpr std::string_view GEOIP_DATA_DIR = "/usr/share/xt_geoip";
inline constexpr std::string_view XT_GEOIP_DL = "/usr/libexec/xtables-addons/xt_geoip_dl";
inline constexpr std::string_view XT_GEOIP_BUILD = "/usr/libexec/xtables-addons/xt_geoip_build";
inline constexpr std::array<std::string_view, 2> DKMS_PATHS{"/usr/sbin/dkms", "/usr/bin/dkms"};

inline constexpr unsigned DOWNLOAD_ATTEMPTS = 3;
inline constexpr std::uint64_t DOWNLOAD_TIMEOUT_SECS = 120;
inline constexpr std::uint64_t BUILD_TIMEOUT_SECS = 900;
inline constexpr std::uint64_t REUSED_DATA_INFO_AGE_SECS = 86400;
inline constexpr std::uint64_t REUSED_DATA_WARN_AGE_SECS = 604800;

inline constexpr std::array<std::string_view, 7> GEOIP_PACKAGES{
    "geoip-database",       "libgeoip1",           "libnet-cidr-lite-perl", "libtext-csv-xs-perl",
    "xtables-addons-common", "xtables-addons-dkms", "linux-headers-amd64",
};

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

// Packages and probes.
std::vector<std::string> geoip_package_candidates(std::string_view name);
Task<bool> dpkg_package_installed(std::string name);
Task<bool> install_geoip_packages();
Task<std::string> running_kernel_release();
std::vector<std::string> installed_kernel_releases(std::string_view query_output);
bool is_module_signature_error(std::string_view message);

// Module build and load.
Task<void> ensure_xtables_addons_dkms();
Task<void> load_xt_geoip_module();

// Database.
bool geoip_tools_present();
Task<void> ensure_geoip_data_dir();
Task<void> download_and_build_geoip_database(DownloadTiming timing = {});
using FileTime = std::chrono::system_clock::time_point;
std::optional<FileTime> newest_modification_time(const std::string& dir);
std::string format_age(std::chrono::nanoseconds age);
void warn_reusing_local_geoip_data(const std::string& upstream_error, std::chrono::nanoseconds age);
Task<GeoipRefreshOutcome> refresh_geoip_database(DownloadTiming timing = {});
Task<void> prepare_geoip_support();

// The chain: created, hooked at INPUT position 1, flushed and filled in both families.
Task<void> apply_geoip_chain();

// The installed kernels (sorted, the running one among them) and those without the module.
struct KernelModuleScan {
    std::vector<std::string> kernels;
    std::vector<std::string> missing;
};
Task<KernelModuleScan> scan_kernel_modules();

} // namespace zerun_server::system::firewall::geoip
