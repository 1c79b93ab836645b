#pragma once
// What dpkg says is installed: a package's status, one package by name, and the kernels (with the
// release of the running one). Shared by the firewall's GeoIP support and the host setup.

#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"

namespace zerun_server::system::packages {

using runtime::Task;

// True when dpkg's status text is "install ok installed". A package installed for several
// architectures prints its status once per architecture, run together without a separator
// ("install ok installedinstall ok installed"); it counts as installed when one of them is.
bool is_installed_status(std::string_view status);

// Whether dpkg has the package installed; a package dpkg does not know is not installed.
Task<bool> dpkg_package_installed(std::string name);

// `uname -r`, trimmed; an empty answer is an error.
Task<std::string> running_kernel_release();

// The releases of the installed numbered linux-image packages in "{Package}\t{Status}" lines,
// sorted, without duplicates, debug-symbol packages and the "-unsigned" suffix.
std::vector<std::string> installed_kernel_releases(std::string_view query_output);

// The installed kernels from dpkg, sorted, with the running release among them (alone when
// dpkg knows no kernel package).
Task<std::vector<std::string>> installed_kernels();

} // namespace zerun_server::system::packages
