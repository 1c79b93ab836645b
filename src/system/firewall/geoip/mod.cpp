/*
 * Runs the GeoIP setup strictly in sequence: data directory, module build, database, module load;
 * a step that throws stops the ones after it.
 */
#include "system/firewall/geoip/mod.hpp"

#include "log.hpp"

namespace zerun_server::system::firewall::geoip {

Task<void> prepare_geoip_support()
{
    ZLOG_INFO(TARGET, "Preparing GeoIP support for the firewall");
    co_await database::ensure_geoip_data_dir();
    co_await kernel::ensure_xtables_addons_dkms();
    co_await database::download_and_build_geoip_database();
    co_await kernel::load_xt_geoip_module();
}

} // namespace zerun_server::system::firewall::geoip
