#pragma once
// Creating directory trees and checking ancestors without following symbolic links.

#include <string>
#include <string_view>

#include "error.hpp"
#include "runtime.hpp"

namespace zerun_server::tools::files::dirs {

// The file error for a failed directory open while creating: as io::map_open_error, except that
// ELOOP gives invalid-input with the context alone.
Error io_error_context(int errno_value, std::string_view context);

// Makes sure every component of path exists as a directory. Missing ones are created inside the
// directory already held open (mode 0777 less the umask); existing ones keep their mode and owner.
// ".." fails with "path traversal is not allowed"; a symbolic link among the components fails.
void ensure_dir_safe(std::string_view path);

// ensure_dir_safe on the blocking pool.
runtime::Task<void> create_dir_all_async(std::string path);

// Fails with "path component is a symlink" (invalid-input) when an existing ancestor of path is a
// symbolic link. The path itself is not examined. A check at one moment, not a guarantee.
void ensure_no_symlink_ancestors(std::string_view path);

} // namespace zerun_server::tools::files::dirs

namespace zerun_server::tools::files {
using dirs::create_dir_all_async;
using dirs::ensure_dir_safe;
using dirs::ensure_no_symlink_ancestors;
} // namespace zerun_server::tools::files
