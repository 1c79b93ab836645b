#pragma once
// The GeoIP support step at the end of the packages section: refused while UEFI Secure Boot is on
// (the xt_geoip module would not load), otherwise asked, the answer stored as `geoip_enabled`,
// and on yes the firewall's GeoIP packages and database prepared in a progress view of two steps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"
#include "system/firewall/geoip/database.hpp"
#include "system/setup/ui/progress.hpp"

namespace zerun_server::system::setup::packages::geoip {

inline constexpr std::string_view LOG_TARGET = "zerun_server::system::setup::packages::geoip";

// The UEFI global variable SecureBoot: four attribute bytes, then the value.
inline constexpr std::string_view SECURE_BOOT_EFIVAR =
    "/sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";

inline constexpr std::string_view VIEW_TITLE = "Configuring GeoIP support";
inline constexpr std::string_view QUESTION = "Enable GeoIP-based firewall restrictions? (installs additional packages)";
inline constexpr std::string_view UNAVAILABLE_TITLE = "GeoIP unavailable";
inline constexpr std::string_view UNAVAILABLE_MESSAGE =
    "Secure Boot is enabled. The xt_geoip kernel module cannot be loaded unless Secure Boot is disabled or a "
    "Machine Owner Key is enrolled. GeoIP support will remain disabled.";
inline constexpr std::string_view FAILURE_TEXT = "GeoIP support configuration failed. See the on-screen details above.";

enum class SecureBoot { off, on, invalid };

// Byte 4 of the variable: 0 off, 1 on; anything else, or fewer than five bytes, invalid.
SecureBoot secure_boot_state(std::string_view efivar);

// The view as it starts: both steps pending with their first details.
ui::ProgressView geoip_view();

// After the package step: its detail and the next step's, by whether it installed packages.
void describe_package_step(ui::ProgressView& view, bool installed);

// The line printed after success: the full preparation (no refresh outcome), or the refresh's.
std::string_view outcome_text(std::optional<firewall::geoip::database::GeoipRefreshOutcome> refresh);

// "Error: {message}", "Caused by: {first cause}" when there is one, "Press Enter to continue.".
std::vector<std::string> error_detail_lines(const Error& failure);

// Draws the view once with the failure in the panel "Details".
void show_error_details(ui::SetupTerminal& terminal, const ui::ProgressView& view, const Error& failure);

// The whole step. A failed GeoIP step ends as FAILURE_TEXT caused by the step's error, after the
// details were shown and Enter pressed.
runtime::Task<void> configure_geoip_support();

} // namespace zerun_server::system::setup::packages::geoip
