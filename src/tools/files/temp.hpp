#pragma once
// Unique names for temporary work files under the program's temporary directory.

#include <string>
#include <string_view>

#include "runtime.hpp"

namespace zerun_server::tools::files::temp {

inline constexpr std::string_view TEMP_DIR = "/srv/zerun/tmp/";

// "{dir}{prefix}.{%Y%m%d%H%M%S + 9-digit ns}.{pid}.{counter}.{12 alphanumerics}.tmp". Ensures the
// directory (ensure_dir_safe) but creates no file; the caller creates and removes it.
// Fails with "Failed to create temporary directory {dir}" when the directory cannot be ensured.
std::string unique_temp_path(std::string_view prefix, std::string_view dir = TEMP_DIR);

inline constexpr std::string_view TEMP_TARGET = "zerun_server::tools::files::temp";

// Removes the regular files directly inside dir whose modification date in local time is not
// today's local date (yesterday's and tomorrow's alike); subdirectories, symbolic links and
// anything else stay. A missing dir is created instead; a dir that is a symbolic link fails with
// "temporary directory is a symlink" (invalid-input). The number removed is only logged.
runtime::Task<void> cleanup_temp_dir(std::string dir = std::string(TEMP_DIR));

} // namespace zerun_server::tools::files::temp

namespace zerun_server::tools::files {
using temp::cleanup_temp_dir;
using temp::TEMP_DIR;
using temp::unique_temp_path;
} // namespace zerun_server::tools::files
