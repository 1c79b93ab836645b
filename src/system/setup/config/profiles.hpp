#pragma once
// Login banners: a marked block of shell lines at the end of /etc/profile (the product banner),
// /root/.profile (a warning that the user has changed to root) and, when the administrator is
// not root, the administrator's ~/.profile (a greeting and a reminder). A later run replaces the
// block instead of adding a second copy; unmarked copies and stray banner lines, and an empty
// guard that a damaged earlier block left behind, are removed first. Everything else in a
// profile stays line for line. Lines compare exactly; a blank line is empty or white space only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"
#include "system/setup/config/mod.hpp"
#include "tools/accounts.hpp"

namespace zerun_server::system::setup::config::profiles {

inline constexpr std::uint32_t PROFILE_DEFAULT_MODE = 0644;

// The guard every block opens with; the block's lines sit between it and "fi".
inline constexpr std::string_view GUARD_LINE = "if [ -t 1 ] && [ -n \"$PS1\" ]";

inline constexpr std::string_view LOGIN_START = "# Zerun login banner start";
inline constexpr std::string_view LOGIN_END = "# Zerun login banner end";
inline constexpr std::string_view LOGIN_BANNER_LINE = "echo -e \" \\033[44mZerun Server\\033[0m\"";

inline constexpr std::string_view ROOT_START = "# Zerun root banner start";
inline constexpr std::string_view ROOT_END = "# Zerun root banner end";
inline constexpr std::string_view ROOT_BANNER_LINE = "echo -e \"\\033[33m You have changed to root\\033[0m\"";

inline constexpr std::string_view ADMIN_START = "# Zerun admin banner start";
inline constexpr std::string_view ADMIN_END = "# Zerun admin banner end";
inline constexpr std::string_view ADMIN_GREETING_LINE = "echo -e \"\\033[32m Successfully logged in as admin\\033[0m\"";
inline constexpr std::string_view ADMIN_REMINDER_LINE = "echo -e \"\\033[33m Please use your rights wisely\\033[0m\"";

using Lines = std::vector<std::string>;

// The block lines between the markers.
const Lines& login_block();
const Lines& root_block();
const Lines& admin_block();

// Removes the first start marker through the first end marker after it (only the start marker
// when there is no end marker), and a blank line just before them.
void remove_marked_block(Lines& lines, std::string_view start, std::string_view end);

// Removes every run of consecutive lines equal to the sequence, each with a blank line just
// before it.
void remove_line_sequence(Lines& lines, const std::vector<std::string_view>& sequence);

// Removes every line equal to line, with an "echo" line just after it (echo_after) and just
// before it (echo_before), and then one blank neighbour (the one before preferred).
void remove_matching_lines(Lines& lines, std::string_view line, bool echo_before, bool echo_after);

// Removes a guard left without a body: the lines GUARD_LINE, "then", "fi" in a row (what the
// stray-line rules leave of a block that lost a marker), which every shell refuses as a syntax
// error, each with a blank line just before it.
void remove_empty_guards(Lines& lines);

// An empty line (unless the last line already is empty), the start marker, the block, the end
// marker.
void append_block(Lines& lines, std::string_view start, std::string_view end, const Lines& block);

// The edit sequences of the three profiles.
void apply_login_banner(Lines& lines);
void apply_root_banner(Lines& lines);
void apply_admin_banner(Lines& lines);

// The profile's lines. Any failure, a missing file included: "Failed to read {path}".
runtime::Task<Lines> read_profile_lines(std::string path);
// Writes the lines back in place (the existing mode, else 0644); the file layer's errors.
runtime::Task<void> write_profile_lines(std::string path, Lines lines);

// Where the step reads and writes, and how it finds the administrator; the defaults are the
// host's.
struct ProfileFiles {
    std::string system_profile = "/etc/profile";
    std::string root_profile = "/root/.profile";
    std::function<std::optional<tools::accounts::Account>(std::string_view)> find_user = tools::accounts::find_user;
};

// The step: /etc/profile, then /root/.profile, then (administrator not "root") the
// administrator's ~/.profile, created when missing and owned by the administrator. Errors:
// "Failed to read {path}", the file layer's, "Lookup administrator in system database", "User {}
// no longer exists.".
runtime::Task<void> configure_profiles(SshAccess access, ProfileFiles files = {});

} // namespace zerun_server::system::setup::config::profiles
