#pragma once
// The bootstrap of setup, run before anything else is configured: the locales the host needs
// are enabled and generated, then every installed package is upgraded, both as steps of the
// progress view "Preparing system". Afterwards every program setup starts runs with
// LANG=en_GB.UTF-8 (through the runner's child environment: the process's own environment is
// never changed while the runtime's threads read it).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"

namespace zerun_server::system::setup {

inline constexpr std::string_view BOOTSTRAP_TITLE = "Preparing system";

inline constexpr std::string_view LOCALE_GEN_PATH = "/etc/locale.gen";
inline constexpr std::uint32_t LOCALE_GEN_DEFAULT_MODE = 0644;
// The lines enabled in the locale file, in this order.
inline constexpr std::string_view WANTED_LOCALE_LINES[] = {"de_DE.UTF-8 UTF-8", "en_GB.UTF-8 UTF-8"};
inline constexpr std::string_view LANG_VALUE = "en_GB.UTF-8";

inline constexpr std::uint64_t LOCALE_GEN_TIMEOUT = 600;
inline constexpr std::uint64_t UPDATE_LOCALE_TIMEOUT = 300;
inline constexpr std::uint64_t DPKG_RECONFIGURE_TIMEOUT = 300;

// Step 0: enables the wanted lines in /etc/locale.gen (written only when one changed; nothing at
// all happens when the file is missing), runs locale-gen, `update-locale LANG=en_GB.UTF-8` and
// `dpkg-reconfigure -f noninteractive locales`, then gives later children LANG=en_GB.UTF-8 when
// they would not get it already. Errors: "Failed to read /etc/locale.gen", "Failed to write
// /etc/locale.gen", "Failed to replace /etc/locale.gen" (each over its cause), those of
// existing_file_mode and of the runner.
runtime::Task<void> configure_locales();

// Step 1: `apt-get update`, then, only when that succeeded, the upgrade of every package that
// keeps changed configuration files. The upgrade has the system update's limit: a limit that
// ends it kills dpkg mid-run and leaves the package system broken, and a fresh host's upgrade
// with a new kernel and DKMS builds can take far longer than ten minutes.
runtime::Task<void> upgrade_packages();

struct BootstrapStep {
    std::string_view title;
    std::string_view detail;
    runtime::Task<void> (*body)();
};
inline constexpr BootstrapStep BOOTSTRAP_STEPS[] = {
    {"Configure locales", "locale-gen", &configure_locales},
    {"Update packages", "apt upgrade", &upgrade_packages},
};

// The bootstrap section: opens the terminal, shows the view with both steps pending, runs each
// step as a task of its own (the second only after the first succeeded) and closes the terminal.
// The first failure (opening or drawing the terminal, a step) is returned unchanged with the
// failed step shown as ERR; the terminal is put back to normal before it travels up.
runtime::Task<void> run_bootstrap();

// Makes `wanted` an enabled line of the locale file's lines: the first line that is `wanted`
// once its leading '#' characters are removed and Unicode white space is trimmed from both ends
// becomes exactly `wanted` (later lines are not looked at); with no such line, `wanted` is
// appended. True when the lines changed.
bool enable_locale_line(std::vector<std::string>& lines, std::string_view wanted);

// The file text of the lines: joined with line feeds, one line feed added when the result is
// empty or does not end with one.
std::string locale_file_text(const std::vector<std::string>& lines);

} // namespace zerun_server::system::setup
