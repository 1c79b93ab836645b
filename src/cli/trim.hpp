#pragma once
// The `trim` command: keep the last lines of an operator-named file, in place.

#include "cli/mod.hpp"
#include "runtime.hpp"

namespace zerun_server::cli::trim {

// Checks the request (line count, path, write permission on a regular file), trims the file and
// prints "Trim completed for {} with {} lines".
runtime::Task<void> run_trim(const ArgMatches& args);

} // namespace zerun_server::cli::trim
