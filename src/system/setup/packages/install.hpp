#pragma once
// The installation and removal tasks of the package steps, and the work some packages need
// around apt-get: the resolver carried over a resolvconf installation, Ookla's repository before
// speedtest, the service of chrony and of qemu-guest-agent afterwards. The tasks never touch the
// terminal; every failure is the task's error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime.hpp"

namespace zerun_server::system::setup::packages::install {

inline constexpr std::string_view LOG_TARGET = "zerun_server::system::setup::packages::install";

inline constexpr std::string_view RESOLV_CONF = "/etc/resolv.conf";
// The resolvconf interface record the captured name servers are registered under.
inline constexpr std::string_view RESOLVER_RECORD = "zerun.setup";
inline constexpr std::uint64_t RESOLVCONF_TIMEOUT_SECS = 30;
inline constexpr std::uint64_t SERVICE_TIMEOUT_SECS = 30;
inline constexpr std::uint64_t APT_RECOVERY_TIMEOUT_SECS = 300;

// Installs a missing package: the resolver snapshot first for "resolvconf", the speed-test
// repository for "speedtest", then `apt-get install` with one retry after
// `apt-get update --fix-missing` (failing as "Retry: {}"), then configure_after_install.
runtime::Task<void> install_package(std::string name);

// Installs a package that is installed already once more, in place: install_package's work with
// `apt-get install --reinstall`. Never a removal first, which would take every package that
// depends on it along (and stop sshd for openssh-server) while only this one came back.
runtime::Task<void> reinstall_package(std::string name);

// `apt-get remove -y NAME` in the package-tool environment; the runner's result.
runtime::Task<std::string> remove_package(std::string name);

// The nameserver lines of /etc/resolv.conf (a symbolic link there is resolved and its target
// read); none, with a warning, when the file (or its target) does not exist or has none.
runtime::Task<std::optional<std::string>> capture_resolver_settings();

// After a failed installation of resolvconf that still left it installed: registers the snapshot.
runtime::Task<void> restore_resolver_after_failed_install(std::string name, std::optional<std::string> snapshot);

// What a package needs after apt-get installed it (resolvconf, chrony, qemu-guest-agent; nothing
// for any other).
runtime::Task<void> configure_after_install(std::string name, std::optional<std::string> snapshot);

// `resolvconf -a zerun.setup` with the snapshot on standard input, then `resolvconf -u`; nothing
// without a snapshot.
runtime::Task<void> register_resolver_settings(std::optional<std::string> snapshot);

} // namespace zerun_server::system::setup::packages::install
