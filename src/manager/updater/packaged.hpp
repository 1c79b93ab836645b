#pragma once
// The copies of the program's commands and scripts shipped under PACKAGED_ASSETS_DIR (bin, sbin,
// scripts) and their installation over the deployed files in /usr/bin, /usr/sbin and
// /srv/zerun/scripts when a deployed file is missing or older (the dotted-number order of their
// headers). A file is replaced in one atomic rename with its packaged bytes and, already, the mode
// of its packaged header's power line: the mode is set on the new file's descriptor before the
// rename, never by path afterwards, so a link swapped in at the target's name is never followed.
//
// Operator lines go through display_info / display_warning (standard output unless quiet, always
// logged); the other records are logged under PACKAGED_TARGET.

#include <optional>
#include <string>
#include <string_view>

#include "manager/metadata.hpp"
#include "runtime.hpp"

namespace zerun_server::manager::updater::packaged {

inline constexpr std::string_view PACKAGED_TARGET = "zerun_server::manager::updater::packaged";
inline constexpr std::string_view PACKAGED_ASSETS_DIR = "/usr/share/zerun/assets";

// The packaged counterpart of a deployed path: a target below /usr/bin, /usr/sbin or
// /srv/zerun/scripts (component-wise, at any depth) maps to the file of its bare name in the
// area's packaged directory. None for any other place, or a last component that is no UTF-8 name.
std::optional<std::string> packaged_asset_path(std::string_view target);

// Whether the path's metadata can be read, following symbolic links (the path exists).
using metadata::can_open_file;

// The whole file as UTF-8 text, opened without following a symbolic link anywhere on the path.
// Failures: "Failed to open {path}" / "Failed to read {path}" over the system's error.
std::string read_packaged_content(std::string_view path);

// Installs packaged over target when target is missing or its version is lower. Succeeds also
// when there is nothing to do: the packaged file is missing (the warning "Packaged asset missing:
// {packaged}"), target is missing and only_if_target_exists is set, the versions are equal, or
// target is newer. On success with a write, "Installed {target} (version {v})" for a missing
// target or one at version 0.0.0, else "Updated {target} from version {old} to {new}". The power
// line is read and checked before anything is written; the version is read back afterwards
// ("Packaged update failed for {target}" when it differs).
runtime::Task<void> install_packaged_file(std::string target, std::string packaged, bool quiet,
                                          bool only_if_target_exists);

// Every entry of the packaged bin and sbin directories onto /usr/bin and /usr/sbin, and of the
// packaged scripts onto /srv/zerun/scripts, there only over scripts already deployed (and only when
// /srv/zerun/scripts exists). A packaged directory that does not exist is passed over; the first
// failure ends the synchronisation.
runtime::Task<void> sync_packaged_assets(bool quiet);

} // namespace zerun_server::manager::updater::packaged

namespace zerun_server::manager::updater {
using packaged::can_open_file;
using packaged::install_packaged_file;
using packaged::packaged_asset_path;
using packaged::PACKAGED_ASSETS_DIR;
using packaged::read_packaged_content;
using packaged::sync_packaged_assets;
} // namespace zerun_server::manager::updater
