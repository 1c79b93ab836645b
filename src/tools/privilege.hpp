#pragma once
// The root check that privileged operations make before they touch the host.

#include <string_view>

#include <sys/types.h>
#include <unistd.h>

namespace zerun_server::tools::privilege {

inline constexpr std::string_view ROOT_REQUIRED =
    "The operation requires root privileges. Please run the program as root or with sudo.";

// Fails with ROOT_REQUIRED unless the effective user id is 0.
void ensure_root(uid_t euid = geteuid());

} // namespace zerun_server::tools::privilege
