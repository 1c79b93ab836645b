#pragma once
// Parts of the `setup` command that belong to the command line rather than to the setup sections.

#include "runtime.hpp"

namespace zerun_server::cli::setup {

inline constexpr std::string_view SETUP_TARGET = "zerun_server::system::setup";

// Before the reboot prompt: when GeoIP is enabled, check the module's readiness for the installed
// kernels and warn on standard output when a reboot may leave GeoIP rules unavailable. A failing
// check is logged and dropped; nothing here fails the command.
runtime::Task<void> warn_geoip_readiness_before_reboot();

} // namespace zerun_server::cli::setup
