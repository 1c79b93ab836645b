#pragma once
// The bootstrap section of setup: locales and the system upgrade, in the view "Preparing system".

#include "runtime.hpp"

namespace zerun_server::system::setup {

runtime::Task<void> run_bootstrap();

} // namespace zerun_server::system::setup
