#pragma once
// The unattended system update: apt-get update, upgrade and autoremove run inside the transient
// systemd unit zerun-update.service, after a direct simulated upgrade has made sure that nothing
// pending would stop to ask the operator a question. The fixed unit name keeps two updates apart
// (the daily schedule and an operator's `update` command).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"

namespace zerun_server::system::updater {

using runtime::Task;

inline constexpr std::string_view LOG_TARGET = "zerun_server::system::updater";

inline constexpr std::string_view UPDATE_UNIT_NAME = "zerun-update.service";
// How systemd-run is told the unit's name (it adds ".service" itself).
inline constexpr std::string_view UPDATE_UNIT_ARG = "--unit=zerun-update";
// Present while systemd holds the unit loaded; after a failed run it stays until reset.
inline constexpr std::string_view TRANSIENT_UNIT_FILE = "/run/systemd/transient/zerun-update.service";

inline constexpr std::uint64_t APT_UPDATE_TIMEOUT = 300;
inline constexpr std::uint64_t UPGRADE_INSPECTION_TIMEOUT = 120;
inline constexpr std::uint64_t APT_UPGRADE_TIMEOUT = 1800;
inline constexpr std::uint64_t APT_AUTOREMOVE_TIMEOUT = 300;
inline constexpr std::uint64_t UNIT_CONTROL_TIMEOUT = 30;

// Packages whose upgrade asks questions on the terminal, which nobody answers in an unattended run.
inline constexpr std::string_view PROMPTING_PACKAGES[] = {"mysql-apt-config"};

inline constexpr std::string_view WORK_FILE_PREFIX = "system_update";

// Time limits of one run, in seconds. Production always uses the defaults; tests shorten them.
struct UpdateLimits {
    std::uint64_t apt_update = APT_UPDATE_TIMEOUT;
    std::uint64_t inspection = UPGRADE_INSPECTION_TIMEOUT;
    std::uint64_t upgrade = APT_UPGRADE_TIMEOUT;
    std::uint64_t autoremove = APT_AUTOREMOVE_TIMEOUT;
    std::uint64_t unit_control = UNIT_CONTROL_TIMEOUT;
};

std::vector<std::string> apt_update_args();
std::vector<std::string> apt_inspection_args();
std::vector<std::string> apt_upgrade_args();
std::vector<std::string> apt_autoremove_args();

// The whole update. console_output true (the `update` command) also prints the step messages on
// the terminal and lets apt-get's output come back through systemd-run; false (the daily
// schedule) writes the program log only.
Task<void> run_system_update(bool console_output, UpdateLimits limits = {});

// One apt-get run inside the transient unit; gives systemd-run's captured standard output.
Task<std::string> run_in_update_unit(std::vector<std::string> apt_args, std::uint64_t timeout_secs,
                                     bool console_output,
                                     std::uint64_t unit_control_timeout = UNIT_CONTROL_TIMEOUT);

// "--unit=zerun-update", "--wait", "--pipe" (console output only), one "--setenv=NAME=VALUE" per
// pair of the package-tool environment, "apt-get", then the apt-get arguments.
std::vector<std::string> systemd_run_args(const std::vector<std::string>& apt_args, bool console_output);

// The unit's ActiveState as systemctl reports it ("active", "inactive", "failed", ...).
Task<std::string> update_unit_state(std::uint64_t timeout_secs = UNIT_CONTROL_TIMEOUT);
// Whether a unit in this state may be cleared away: it runs nothing any more.
bool is_unit_state_finished(std::string_view state);

Task<void> reset_failed_update_unit(std::uint64_t timeout_secs = UNIT_CONTROL_TIMEOUT);
Task<void> remove_stale_unit_file();

bool is_systemd_unavailable(std::string_view error_text);
bool is_unit_not_loaded(std::string_view error_text);
bool is_unit_busy(std::string_view error_text);

// The counts from apt-get's closing summary line ("5 upgraded, 0 newly installed, 2 to remove
// and 0 not upgraded."): packages upgraded, packages to remove.
std::optional<std::string> parse_upgraded_summary(std::string_view output);
std::optional<std::string> parse_removed_summary(std::string_view output);

// The names of PROMPTING_PACKAGES that a simulated upgrade would install, once each, in the order
// of first appearance.
std::vector<std::string> find_prompting_packages(std::string_view inspection_output);

Error manual_upgrade_required_error(const std::vector<std::string>& packages);
Error unit_busy_error();

void report_step_info(std::string_view message, bool console_output);
void report_step_failure(std::string_view message, bool console_output);

} // namespace zerun_server::system::updater
