#pragma once
// The package catalogue of the setup; dpkg's installed-state test is the one the firewall uses.

#include "system/packages.hpp"

namespace zerun_server::system::setup::packages {

using system::packages::is_installed_status;

} // namespace zerun_server::system::setup::packages
