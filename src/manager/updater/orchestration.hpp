#pragma once
// The program update run: the program's commands and scripts, the Checkmk plug-ins and the
// customer scripts brought up to date from the management server (or the packaged copies when no
// login is stored), then the firewall rules saved, the MySQL log scanned for access failures and
// stale temporary files removed. The command line, the daily task and setup start it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"

namespace zerun_server::manager::updater::orchestration {

inline constexpr std::string_view ORCHESTRATION_TARGET = "zerun_server::manager::updater::orchestration";
// The stored login whose presence selects the management server over the packaged copies.
inline constexpr std::string_view DEFAULT_CREDENTIAL_NAME = "legacy_manager";
inline constexpr std::string_view COMMAND_PREFIX = "z_";
// The one name in the scripts directory that is never updated.
inline constexpr std::string_view SCRIPTS_MARKER_FILE = "vek.info";

// The full paths of the entries of a directory that a pass updates, in directory order.
using Lister = std::function<std::vector<std::string>(const std::string& directory)>;

// The entries whose names begin with COMMAND_PREFIX / every entry but SCRIPTS_MARKER_FILE, joined
// to directory as written ("/usr/bin/" and z_a give /usr/bin/z_a). Names that are not UTF-8 and
// entries that cannot be read are left out; there is no file-type test. Fails with the plain
// error of opening the directory.
std::vector<std::string> list_command_files(const std::string& directory);
std::vector<std::string> list_script_files(const std::string& directory);

// Shows title, then updates every listed file; a file's failure is shown as a warning and the
// pass goes on. Only the lister's error ends it.
runtime::Task<void> update_directory_files(std::string title, std::string directory, Lister lister, bool quiet);

// The whole run; quiet keeps it off standard output (everything is still logged). Its result is
// the error that ended it, unchanged. The credential cache is on for the run and off again on
// every way out, the run being dropped half-way included.
runtime::Task<void> run_update(bool quiet);

} // namespace zerun_server::manager::updater::orchestration

namespace zerun_server::manager::updater {
using orchestration::run_update;
} // namespace zerun_server::manager::updater
