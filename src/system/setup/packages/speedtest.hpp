#pragma once
// Ookla's speed-test repository, added from the key shipped with the program when apt cannot
// resolve the package "speedtest" from the repositories it has.

#include <string>
#include <string_view>

#include "runtime.hpp"


namespace zerun_server::system::setup::packages::speedtest {

inline constexpr std::string_view LOG_TARGET = "zerun_server::system::setup::packages::speedtest";

inline constexpr std::string_view SPEEDTEST_PACKAGE = "speedtest";
// A build setting: the repository's address, ending in /ookla/speedtest-cli/debian/.
inline constexpr std::string_view SPEEDTEST_REPOSITORY_URL = ZERUN_SPEEDTEST_REPOSITORY_URL;
inline constexpr std::string_view PACKAGED_KEY = "/usr/share/zerun/assets/keys/ookla_speedtest-cli.pub.gpg";
inline constexpr std::string_view KEYRING_DIR = "/usr/share/keyrings";
inline constexpr std::string_view KEYRING = "/usr/share/keyrings/ookla_speedtest-cli-archive-keyring.gpg";
inline constexpr std::string_view SOURCES_DIR = "/etc/apt/sources.list.d";
inline constexpr std::string_view LIST_FILE = "/etc/apt/sources.list.d/ookla_speedtest-cli.list";
inline constexpr std::uint64_t GPG_TIMEOUT_SECS = 120;

// "deb [arch={architecture} signed-by={keyring}] {url} {codename} main\n".
std::string repository_line(std::string_view architecture, std::string_view codename);

// True when it added the repository, false when apt already resolved the package. When the
// repository it added does not work (apt-get update fails, or still no candidate), the list file
// and the keyring go again, so that later apt-get update runs keep working.
runtime::Task<bool> ensure_speedtest_repository();

// The keyring and the list file.
runtime::Task<void> configure_speedtest_repository();

// The packaged key, de-armoured by gpg into the keyring (mode 0644).
runtime::Task<void> install_speedtest_key();

} // namespace zerun_server::system::setup::packages::speedtest
