#pragma once
// The managed-files list /etc/zerun/zerun.cfg: which of the program's commands must exist in
// /usr/bin ("-bin=") and /usr/sbin ("-sbin="), and the pass that fetches the listed commands that
// are missing. Setup writes the list; here it is only read.
//
// Format: UTF-8 text; a list line is the key, "=" and a comma-separated list of names (blanks
// around a name do not count); the first line that begins with the key and holds "=" counts, any
// other line is ignored. Each name must be one file name directly inside the key's directory.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"

namespace zerun_server::manager::updater::paths {

inline constexpr std::string_view MANAGER_CONFIG_PATH = "/etc/zerun/zerun.cfg";

// The entries of the key's first list line, in file order, each trimmed of white space, empty
// ones included (an empty value gives one empty entry); none when no line matches. The key is
// compared byte for byte at the start of the raw line. Fails with "Failed to open config file"
// over the read error (missing, a symbolic link on the path, not UTF-8 ...). Blocks (a small
// file, read without following any symbolic link).
std::vector<std::string> read_config_entries(std::string_view key,
                                             std::string_view config_path = MANAGER_CONFIG_PATH);

// The single file name an entry names ("z_a", "z_a/" and "z_a/." all give z_a), or an error:
// "Config entry must be a relative file name", "Config entry is empty",
// "Config entry must not contain traversal components", "Config entry must be a single path
// segment".
std::string validate_config_entry(std::string_view entry);

// How one managed file is brought up to date (the management-server update of the update run):
// target path, quiet.
using UpdateRemoteFile = std::function<runtime::Task<void>(std::string target, bool quiet)>;

// Fetches, through update, every command the key lists that is missing from directory (its
// status cannot be read, following symbolic links). A list that cannot be read means nothing to
// fetch. Warnings, through display_warning: "Skipping invalid config entry {entry}: {reason}",
// "Error updating file {target}: {full error}". Gives the number of commands fetched; never fails.
runtime::Task<std::uint64_t> install_missing_commands(std::string key, std::string directory, bool quiet,
                                                      UpdateRemoteFile update,
                                                      std::string config_path = std::string(MANAGER_CONFIG_PATH));

} // namespace zerun_server::manager::updater::paths

namespace zerun_server::manager::updater {
using paths::install_missing_commands;
using paths::MANAGER_CONFIG_PATH;
using paths::read_config_entries;
using paths::UpdateRemoteFile;
using paths::validate_config_entry;
} // namespace zerun_server::manager::updater
