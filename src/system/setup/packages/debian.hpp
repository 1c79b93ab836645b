#pragma once
// The codename of the Debian release this host runs.

#include <optional>
#include <string>
#include <string_view>

#include "runtime.hpp"

namespace zerun_server::system::setup::packages::debian {

inline constexpr std::string_view LOG_TARGET = "zerun_server::system::setup::packages::debian";

// /etc/os-release as text, read on the blocking pool, its link followed; the system's error when
// it cannot be read.
runtime::Task<std::string> read_os_release();

// From /etc/os-release (a symbolic link on Debian, followed): VERSION_CODENAME, else the codename
// of VERSION_ID's major version; none, with a warning, when the file cannot be read or names
// neither.
runtime::Task<std::optional<std::string>> detect_debian_codename();

} // namespace zerun_server::system::setup::packages::debian
