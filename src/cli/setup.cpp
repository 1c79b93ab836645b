#include "cli/setup.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "config/store.hpp"
#include "error.hpp"
#include "log.hpp"
#include "system/firewall/configure.hpp"

namespace zerun_server::cli::setup {

runtime::Task<void> warn_geoip_readiness_before_reboot()
{
    if (config::store::config_geoip_enabled() != true)
        co_return;
    bool ready = true;
    try {
        ready = co_await system::firewall::check_geoip_kernel_readiness();
    } catch (const Error& e) {
        ZLOG_WARN(SETUP_TARGET, "Failed to evaluate GeoIP kernel readiness before reboot prompt: {}", e);
        co_return;
    }
    if (!ready) {
        fmt::print("Warning: GeoIP kernel readiness check failed. GeoIP rules may be unavailable after reboot until "
                   "DKMS rebuild succeeds.\n");
        std::fflush(stdout);
    }
}

} // namespace zerun_server::cli::setup
