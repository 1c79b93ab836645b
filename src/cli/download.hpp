#pragma once
// The `download` command: one file over https into /srv/zerun, /tmp or /var/tmp, optionally with
// the stored management-server login.

#include "cli/mod.hpp"
#include "runtime.hpp"

namespace zerun_server::cli::download {

// Prints "Downloaded {url} to {target}".
runtime::Task<void> run_download(const ArgMatches& args);

} // namespace zerun_server::cli::download
