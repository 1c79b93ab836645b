#pragma once
// Sudo logging and drop-ins: /etc/sudoers.d/zerun-defaults (sudo logs to /var/log/sudo.log with
// host name and year; the group sudo may run everything without a password) on every run, and
// /etc/sudoers.d/zerun-admin (the administrator may run everything without a password) when the
// administrator is not root. Each file is checked by visudo in a temporary copy beside its target
// before it replaces the target, so a file sudo would reject never becomes active. A drop-in left
// by an earlier run for another administrator is replaced, and one left when the administrator is
// now root stays as it is.

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime.hpp"

namespace zerun_server::system::setup::config::sudo {

inline constexpr std::string_view SUDOERS_DIR = "/etc/sudoers.d";
inline constexpr std::uint32_t SUDOERS_DIR_MODE = 0750;
// Always this mode: sudo ignores a drop-in that is writable by others, and a reused mode could be.
inline constexpr std::uint32_t SUDOERS_FILE_MODE = 0440;
inline constexpr std::string_view DEFAULTS_FILE = "zerun-defaults";
inline constexpr std::string_view ADMIN_FILE = "zerun-admin";
inline constexpr std::string_view DEFAULTS_CONTENT = "Defaults log_host, log_year, logfile=\"/var/log/sudo.log\"\n"
                                                     "%sudo ALL=(ALL:ALL) NOPASSWD: ALL\n";
inline constexpr std::uint64_t VISUDO_TIMEOUT_SECS = 30;

// "{admin} ALL=(ALL) NOPASSWD:ALL\n".
std::string admin_content(std::string_view admin);

// Makes sure the directory exists (with every missing parent, never through a symbolic link),
// sets it to 0750 and, run as root, its owner to 0:0; gives its path. Errors: those of
// check_path_components, "Create {dir} directory", "Set permissions on {dir}", "Join sudoers
// ownership task", "Set sudoers ownership".
runtime::Task<std::string> prepare_sudoers_dir(std::string dir = std::string(SUDOERS_DIR));

// Writes content to a temporary file beside target with mode 0440, has `visudo -c -f` check it
// and moves it over target. Errors: the file layer's, "Invalid path for sudoers validation",
// "Sudoers validation failed" (over the runner's report); after either of those the temporary
// file is removed and target keeps its content.
runtime::Task<void> install_sudoers_file(std::string target, std::string content);

// Changes the owner of path to 0:0, following a link. 0 or the errno value.
int sudoers_ownership_task(const std::string& path);

// The step: the defaults drop-in, then, for an administrator other than "root" whose name passes
// validate_admin_username (and is not ALL), the administrator drop-in.
runtime::Task<void> configure_sudoers(std::string admin, std::string dir = std::string(SUDOERS_DIR));

} // namespace zerun_server::system::setup::config::sudo
