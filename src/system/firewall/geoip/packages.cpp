/*
 * Finds which GeoIP packages dpkg lacks and installs just those through apt-get. Each required
 * name is expanded into the names it may be installed under, and one hit is enough to count it as
 * present. With nothing missing, apt-get is not run at all.
 */
#include "system/firewall/geoip/packages.hpp"

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "system/firewall/geoip/mod.hpp"
#include "system/packages.hpp"
#include "tools/command/runner.hpp"
#include "tools/privilege.hpp"

namespace zerun_server::system::firewall::geoip::packages {

namespace cmd = tools::command;

std::vector<std::string> geoip_package_candidates(std::string_view name)
{
    // The given name stays first: "libgeoip1" yields two candidates, other names yield themselves
    // alone.
    std::vector<std::string> out{std::string(name)};
    if (name == "libgeoip1")
        out.emplace_back("libgeoip1t64");
    return out;
}

Task<bool> install_geoip_packages()
{
    tools::privilege::ensure_root();
    std::vector<std::string> missing;
    for (auto member : GEOIP_PACKAGES) {
        bool found = false;
        for (const auto& candidate : geoip_package_candidates(member)) {
            if (co_await system::packages::dpkg_package_installed(candidate)) {
                found = true;
                break;
            }
        }
        if (!found)
            missing.emplace_back(member);
    }
    if (missing.empty())
        co_return false;
    ZLOG_INFO(TARGET, "Installing GeoIP dependencies: {}", fmt::join(missing, ", "));
    try {
        // The package lists are refreshed first, so the install does not work from stale ones; a
        // failure here prevents the install.
        std::vector<std::string> args{"update"};
        co_await cmd::run_command_noninteractive("apt-get", std::move(args), 300);
    } catch (const Error& e) {
        throw e.context("Failed to update package lists before GeoIP installation");
    }
    try {
        std::vector<std::string> args{"-y", "install"};
        args.insert(args.end(), missing.begin(), missing.end());
        co_await cmd::run_command_noninteractive("apt-get", std::move(args), 900);
    } catch (const Error& e) {
        throw e.context("Failed to install GeoIP packages via apt-get");
    }
    co_return true;
}

} // namespace zerun_server::system::firewall::geoip::packages
