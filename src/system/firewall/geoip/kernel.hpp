#pragma once
// The xt_geoip kernel module: its DKMS build for the running kernel, its load, and which
// installed kernels lack it.

#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"

namespace zerun_server::system::firewall::geoip::kernel {

using runtime::Task;

// Whether a modprobe failure is the kernel refusing an unsigned module.
bool is_module_signature_error(std::string_view message);

// Installs the running kernel's headers when missing, then runs the DKMS autoinstall for it.
Task<void> ensure_xtables_addons_dkms();
Task<void> load_xt_geoip_module();

// The installed kernels (sorted, the running one among them) and those without the module.
struct KernelModuleScan {
    std::vector<std::string> kernels;
    std::vector<std::string> missing;
};
Task<KernelModuleScan> scan_kernel_modules();

} // namespace zerun_server::system::firewall::geoip::kernel
