/*
 * Gets the xt_geoip module ready by running system tools, and tells which installed kernels lack
 * it. The DKMS build has to finish before the load, because modprobe can only insert a module
 * already built for the running kernel. A failing tool surfaces as an Error, which the build and
 * the load rethrow with context, while the scan turns it into a result.
 */
#include "system/firewall/geoip/kernel.hpp"

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "system/firewall/geoip/mod.hpp"
#include "system/packages.hpp"
#include "tools/command/runner.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::firewall::geoip::kernel {

namespace cmd = tools::command;
namespace dpkg = zerun_server::system::packages;

// The needles are lower case because the message is lowered first, so "Key was rejected by
// service" matches.
bool is_module_signature_error(std::string_view message)
{
    const std::string lower = tools::text::ascii_lower(message);
    for (std::string_view needle : {"key was rejected by service", "required key not available",
                                    "module verification failed", "bad signature"})
        if (lower.find(needle) != std::string::npos)
            return true;
    return false;
}

Task<void> ensure_xtables_addons_dkms()
{
    const std::string release = co_await dpkg::running_kernel_release();
    // The package name follows the running release: X-amd64 gives linux-headers-X-amd64. DKMS
    // compiles against these headers, so they must be installed before autoinstall runs.
    const std::string headers = "linux-headers-" + release;
    if (!co_await dpkg::dpkg_package_installed(headers)) {
        ZLOG_INFO(TARGET, "Installing missing kernel headers package {} for DKMS builds", headers);
        try {
            std::vector<std::string> args{"install", "-y", headers};
            co_await cmd::run_command_noninteractive("apt-get", std::move(args), 900);
        } catch (const Error& e) {
            throw e.context(fmt::format("Failed to install required kernel headers package {} for running kernel {}",
                                        headers, release));
        }
    }
    ZLOG_INFO(TARGET, "Ensuring xtables-addons via DKMS autoinstall for running kernel {} (timeout {}s)", release, 900);
    try {
        // Limits the autoinstall to the running kernel; other installed kernels are not built
        // here.
        std::vector<std::string> args{"autoinstall", "--kernelver", release};
        co_await cmd::run_command("dkms", std::move(args), 900);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to rebuild xtables-addons via DKMS for running kernel {}", release));
    }
    ZLOG_INFO(TARGET, "DKMS autoinstall for running kernel {} completed", release);
}

Task<void> load_xt_geoip_module()
{
    ZLOG_INFO(TARGET, "Loading xt_geoip kernel module");
    try {
        std::vector<std::string> args{"xt_geoip"};
        co_await cmd::run_command("modprobe", std::move(args), 30);
    } catch (const Error& e) {
        if (is_module_signature_error(e.message()))
            throw e.context("Failed to load xt_geoip kernel module because the kernel rejected an unsigned module. "
                            "Disable Secure Boot or enroll a Machine Owner Key for xtables-addons and retry.");
        throw e.context("Failed to load xt_geoip kernel module");
    }
}

// Asks modinfo about each kernel's own module tree, which loads nothing. Every Error counts as
// missing, a timeout included. With kernels A and B and a failure for B, missing is {B}; it keeps
// the order of kernels.
Task<KernelModuleScan> scan_kernel_modules()
{
    KernelModuleScan scan;
    scan.kernels = co_await dpkg::installed_kernels();
    for (const auto& release : scan.kernels) {
        try {
            std::vector<std::string> args{"-k", release, "xt_geoip"};
            co_await cmd::run_command_quiet("modinfo", std::move(args), 20);
        } catch (const Error&) {
            scan.missing.push_back(release);
        }
    }
    co_return scan;
}

} // namespace zerun_server::system::firewall::geoip::kernel
