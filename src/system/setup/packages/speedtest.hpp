#pragma once
// Ookla's speed-test repository, added from the key shipped with the program when apt cannot
// resolve the package "speedtest" from the repositories it has, and the program's speed-test
// script that goes with the package.

#include <cstdint>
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

inline constexpr std::string_view SCRIPTS_DIR = "/srv/zerun/scripts";
inline constexpr std::string_view SCRIPT_PATH = "/srv/zerun/scripts/speedtest.sh";
inline constexpr std::string_view PACKAGED_SCRIPT = "/usr/share/zerun/assets/scripts/speedtest.sh";
// Below the management server's base address.
inline constexpr std::string_view SCRIPT_REMOTE_PATH = "/Parts/Manager/speedtest.sh";
inline constexpr std::string_view MANAGER_LOGIN_ENTRY = "legacy_manager";
inline constexpr std::uint64_t CHMOD_TIMEOUT_SECS = 60;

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

// Puts /srv/zerun/scripts/speedtest.sh in place when the package "speedtest" is installed: from
// the management server (then mode 0700) when its login is stored, else the packaged copy (its
// header gives the mode). Nothing, with an info line, without the package.
runtime::Task<void> deploy_speedtest_script();

} // namespace zerun_server::system::setup::packages::speedtest
