/*
 * Declares file helpers and a root check; PendingFd has no destructor, and its release() hands out
 * the number while still holding it, so closing is up to the caller.
 */
#pragma once
// TEMPORARY: stand-ins for tools/files and cli/validation until those modules land.
#include <cstdint>
#include <string>
#include <string_view>
namespace zerun_server::tools::files {
struct PendingFd { int fd; int release() { return fd; } };
PendingFd open_beneath_root(std::string_view path, int flags, unsigned mode);
std::string read_file_beneath_root(std::string_view path);
void ensure_no_symlink_ancestors(std::string_view path);
std::string unique_temp_path(std::string_view prefix);
}
namespace zerun_server::cli::validation { void ensure_root(); }
