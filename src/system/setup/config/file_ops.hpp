#pragma once
// The file layer of the setup steps, which write system files as root: files under /etc and files
// in users' home directories. Its rules: no component of a target path may be a symbolic link;
// every open walks the path directory by directory without following links and works relative to
// the directory it holds, so nothing checked is resolved again by name; modes and owners are set
// through descriptors; a replacement goes into a fresh temporary file beside the target, created
// exclusively, and is renamed over it; an existing file's permission bits survive its replacement
// unless the caller says otherwise.
//
// The usual ways the steps use it:
// - replacing a file: existing_file_mode, write_temp_file (the caller may validate the temporary
//   file with an external program and, when it is refused, remove_temp_file), replace_file;
// - rewriting a file in place (same inode): existing_file_mode, then write_file;
// - editing a text file: read_file_to_string, split_lines, edit, write back with one of the above.
//
// Every failure is an Error with the context texts given below over the system's error; nothing
// is logged or retried here. All operations but set_owner and split_lines are asynchronous and do
// their system calls on the blocking pool.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "runtime.hpp"
#include "tools/sys.hpp"

namespace zerun_server::system::setup::config::file_ops {

// Fails with "Refusing to access {path}" over "path component is a symlink" (invalid-input) when
// the path or any ancestor is a symbolic link, over "path component does not exist" (not-found)
// when an ancestor is missing, or over the system's error. The path itself may be missing.
runtime::Task<void> check_path_components(std::string path);

// The permission bits (& 07777) of the existing file, or default_mode when it does not exist.
// Errors: those of check_path_components, "Failed to read metadata for {path}", "Refusing to read
// symlink {path}".
runtime::Task<std::uint32_t> existing_file_mode(std::string path, std::uint32_t default_mode);

// Writes content into a new temporary file ".{name}.tmp.{pid}.{nanoseconds}" beside target,
// created exclusively with exactly `mode` (whatever the umask) and flushed to disk, and gives its
// path. Errors: those of check_path_components, "Missing parent directory for target path",
// "Missing file name for target path", "Failed to read system time", "Failed to open temporary
// file", "Failed to write temporary file", "Failed to flush temporary file", "Failed to set
// permissions on temporary file". A failure after the file was created removes it again.
runtime::Task<std::string> write_temp_file(std::string target, std::string content, std::uint32_t mode);

// Gives the temporary file exactly `mode` and renames it over target (atomically replacing it),
// then flushes the directory. Errors: those of check_path_components, "Failed to set permissions
// on {target}", "Failed to replace {target}" (over "background task failed" when the blocking
// task itself fails). On failure the old target is untouched and the temporary file is removed.
runtime::Task<void> replace_file(std::string temp_path, std::string target, std::uint32_t mode);

// Removes a temporary file of write_temp_file that is not going to be committed (for example after
// its validation failed). Best effort: a missing file or any failure is ignored.
runtime::Task<void> remove_temp_file(std::string temp_path);

// Rewrites the file in place (the same inode; created with `mode` when missing): truncates it,
// writes content, flushes it to disk and sets exactly `mode` through the open file. Only a regular
// file with a single link is written. Errors: those of check_path_components, "Failed to open
// {path}", "Failed to write {path}", "Failed to flush {path}", "Failed to set permissions on
// {path}".
runtime::Task<void> write_file(std::string path, std::string content, std::uint32_t mode);

// The whole regular file as UTF-8 text. Errors: "Failed to open {path}" over "Failed to open file"
// over the system's error (a missing file keeps the kind not-found); "Failed to read {path}" over
// the read error or "stream did not contain valid UTF-8" (invalid-data).
runtime::Task<std::string> read_file_to_string(std::string path);

// Owner and group of the entry at path, never following a symbolic link (a link itself gets the
// owner, its target keeps its own), and refusing a non-directory with more than one link. Does
// nothing when the process does not run as root. Error: "Set ownership on {path}" over the
// system's error. Synchronous.
void set_owner(std::string_view path, std::uint32_t uid, std::uint32_t gid);
// The same for a file already open; path names it in the error.
void set_owner(int fd, std::string_view path, std::uint32_t uid, std::uint32_t gid);

// Opens name inside an open directory with flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC (a FIFO never
// stalls the open) and the creation mode, and requires a regular file with a single link: what a
// user plants in a directory of theirs (a link, a FIFO, a hard link to a file elsewhere) is
// refused with "not a regular file" or "file has more than one link" (invalid-input) before
// anything is read, truncated, written or handed over. The system's error otherwise.
tools::sys::UniqueFd open_regular_file_at(int dir_fd, std::string_view name, int flags, std::uint32_t mode);

// The lines of a text: split at each line feed, a carriage return right before a line feed
// dropped, no empty last line after a final line feed, none for an empty text.
std::vector<std::string> split_lines(std::string_view text);

// The lines written back: joined with line feeds, with one final line feed (an empty list gives a
// text of one line feed).
std::string join_lines(const std::vector<std::string>& lines);

} // namespace zerun_server::system::setup::config::file_ops
