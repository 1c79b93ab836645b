#pragma once
// The `setup` command: the chosen section run by the setup sections, then, for every section but
// packages, the offer to reboot when setup runs in a terminal, and the screen cleared at the end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime.hpp"

namespace zerun_server::cli::setup {

inline constexpr std::string_view SETUP_TARGET = "zerun_server::system::setup";
inline constexpr std::string_view REBOOT_QUESTION = "Reboot now to finalize network and SSH configuration changes?";
inline constexpr std::uint64_t REBOOT_TIMEOUT_SECS = 30;
// The whole screen cleared and the cursor at the top-left cell.
inline constexpr std::string_view CLEAR_SCREEN = "\x1b[2J\x1b[1;1H";

// Runs the section named by the text (all when absent or unknown).
runtime::Task<void> run_setup_command(std::optional<std::string> section);

// Before the reboot prompt: when GeoIP is enabled, check the module's readiness for the installed
// kernels and warn on standard output when a reboot may leave GeoIP rules unavailable. A failing
// check is logged and dropped; nothing here fails the command.
runtime::Task<void> warn_geoip_readiness_before_reboot();

} // namespace zerun_server::cli::setup
