#pragma once
// What dpkg's status field says about a package.

#include <string_view>

namespace zerun_server::system::setup::packages {

// True when the status text, split at white space, is exactly "install", "ok", "installed".
bool is_installed_status(std::string_view status);

} // namespace zerun_server::system::setup::packages
