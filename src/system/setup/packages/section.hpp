#pragma once
// The packages section of setup: the checklist of the catalogue, the selection applied, then the
// GeoIP support step.

#include "runtime.hpp"

namespace zerun_server::system::setup::packages {

runtime::Task<void> run_packages_section();

} // namespace zerun_server::system::setup::packages
