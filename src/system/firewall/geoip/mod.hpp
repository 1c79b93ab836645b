#pragma once
// Per-country blocking with the xt_geoip kernel module: its packages, its DKMS build and load,
// the country database under /usr/share/xt_geoip, the readiness of every installed kernel, and
// the GEOIP chain of drop rules in both families (one module each below this one).

#include <string_view>

#include "runtime.hpp"
#include "system/packages.hpp"
#include "system/firewall/geoip/chain.hpp"
#include "system/firewall/geoip/database.hpp"
#include "system/firewall/geoip/kernel.hpp"
#include "system/firewall/geoip/packages.hpp"

namespace zerun_server::system::firewall::geoip {

using runtime::Task;

// The log target of all GeoIP work.
inline constexpr std::string_view TARGET = "zerun_server::system::firewall::geoip";

// The module built and loaded and a fresh database downloaded, for the firewall's first setup.
Task<void> prepare_geoip_support();

// The GeoIP operations under the one name the firewall, the service and the setup use.
using chain::apply_geoip_chain;
using chain::Country;
using chain::GEOIP_BLOCKED_COUNTRIES;
using database::describe;
using database::DownloadTiming;
using database::download_and_build_geoip_database;
using database::ensure_geoip_data_dir;
using database::format_age;
using database::geoip_tools_present;
using database::GeoipRefreshOutcome;
using database::newest_modification_time;
using database::refresh_geoip_database;
using database::warn_reusing_local_geoip_data;
using kernel::ensure_xtables_addons_dkms;
using kernel::is_module_signature_error;
using kernel::KernelModuleScan;
using kernel::load_xt_geoip_module;
using kernel::scan_kernel_modules;
using packages::GEOIP_PACKAGES;
using packages::geoip_package_candidates;
using packages::install_geoip_packages;
using system::packages::dpkg_package_installed;
using system::packages::installed_kernel_releases;
using system::packages::running_kernel_release;

} // namespace zerun_server::system::firewall::geoip
