#pragma once
// apt as the package steps of setup use it: the commands with their time limits, and whether apt
// knows a candidate for a package.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"
#include "system/updater.hpp"

namespace zerun_server::system::setup::packages::apt {

inline constexpr std::string_view LOG_TARGET = "zerun_server::system::setup::packages::apt";

// Commands that run dpkg get the limit of the system update's upgrade: a limit that ends one
// kills dpkg mid-transaction and leaves the package system broken.
inline constexpr std::uint64_t APT_INSTALL_TIMEOUT = updater::APT_UPGRADE_TIMEOUT;
inline constexpr std::uint64_t APT_REMOVE_TIMEOUT = updater::APT_UPGRADE_TIMEOUT;
inline constexpr std::uint64_t APT_UPDATE_TIMEOUT = updater::APT_UPDATE_TIMEOUT;
inline constexpr std::uint64_t APT_POLICY_TIMEOUT = 120;
inline constexpr std::uint64_t DPKG_ARCHITECTURE_TIMEOUT = 30;

// "install", "-y", the upgrade's options that keep changed configuration files without asking
// (standard input is empty, so a question would fail the run), the name.
std::vector<std::string> install_args(const std::string& name);
// The same with "--reinstall" after "install": apt installs the package again in place, and no
// other package is touched.
std::vector<std::string> reinstall_args(const std::string& name);
// "remove", "-y", the name.
std::vector<std::string> remove_args(const std::string& name);

// Whether `apt-cache policy` output names a candidate: the first trimmed line starting with
// "Candidate: " decides, "Candidate: (none)" is none; no such line is none.
bool policy_has_candidate(std::string_view policy_output);

// `apt-cache policy NAME` (120 s, package-tool environment) has a candidate. Never fails: a
// failed run is logged at debug and counts as no candidate.
runtime::Task<bool> is_package_resolvable(std::string name);

} // namespace zerun_server::system::setup::packages::apt
