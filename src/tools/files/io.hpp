#pragma once
// Opening, reading and writing files without ever letting the kernel resolve a whole path: every
// path is walked directory by directory from "/" (or the working directory), each step refusing
// symbolic links and "..", so a link planted anywhere on the way cannot redirect a read or a
// write. All operations here block; asynchronous code uses open_file or runs them on the blocking
// pool (runtime::run_blocking).
//
// Failures are zerun_server::Error values with a kind (ErrorKind); callers test the kind, above
// all not-found for a missing file.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "runtime.hpp"
#include "tools/sys.hpp"

namespace zerun_server::tools::files::io {

inline constexpr std::size_t HEADER_MAX_BYTES = 16384;
inline constexpr std::uint64_t HEADER_MAX_LINES = 32;

// The file error for a failed open: not-found, permission-denied and invalid-input carry the
// context alone, ELOOP reads "{context} is a symlink", anything else "{context}: ENAME: text".
Error map_open_error(int errno_value, std::string_view context);

// The directory a path's final name lives in, held open, and that name. The walk refuses ".."
// ("Path traversal is not allowed") and symbolic links; a path without a final name fails with
// "Missing file name" after the walk.
struct Beneath {
    sys::UniqueFd dir;
    std::string name;
};
Beneath open_parent_beneath_root(std::string_view path);

// Opens name inside the walked directory with flags | O_NOFOLLOW | O_CLOEXEC and mode & 07777;
// failures mapped under "Failed to open file".
sys::UniqueFd open_in(const Beneath& at, int flags, unsigned mode);

// Opens name inside the walked directory like open_in, but only a regular file: the open does not
// block (a FIFO would wait for a writer for ever) and the descriptor is made blocking again
// afterwards. Anything else fails with kind invalid-input and the text not_regular.
sys::UniqueFd open_regular_in(const Beneath& at, int flags, std::string_view not_regular);

// The whole regular file at the path as UTF-8 text, refused (kind invalid-data) when it holds
// more than `limit` bytes, so a huge file is never read whole.
std::string read_regular_text_limited(std::string_view path, std::size_t limit);

// Opens a path beneath "/" or the working directory; the descriptor belongs to the caller.
sys::UniqueFd open_beneath_root(std::string_view path, int flags, unsigned mode);

// Fails with "Refusing {path}: owned by uid {owner} instead of {effective uid}"
// (permission-denied) when the open file does not belong to the effective user. For files a
// privileged run keeps in a directory others may write to: a file someone else planted there
// must not steer it.
void ensure_owned_by_effective_user(int fd, std::string_view path);

// open_beneath_root for a file in such a directory: the open does not wait (a FIFO planted there
// cannot hold the caller up before the check), a file that is not the effective user's own is
// refused as above, and the descriptor is then made blocking again.
sys::UniqueFd open_owned_beneath_root(std::string_view path, int flags, unsigned mode);

// A file opened by open_file. Every operation runs on the blocking pool, so an asynchronous
// caller never stalls a worker on disk I/O.
class AsyncFile {
public:
    explicit AsyncFile(sys::UniqueFd fd) : fd_(std::move(fd)) {}

    int native_handle() const noexcept { return fd_.get(); }
    // Hands the descriptor over to blocking code.
    sys::UniqueFd release() noexcept { return std::move(fd_); }

    // One read into buffer (which must stay valid until the task ends); 0 at end of file.
    runtime::Task<std::size_t> read_some(std::span<char> buffer);
    // Reads everything from the current offset to the end of the file.
    runtime::Task<std::string> read_to_end();
    runtime::Task<void> write_all(std::string_view data);
    // Flushes data and metadata to disk.
    runtime::Task<void> sync_all();

private:
    sys::UniqueFd fd_;
};

// open_beneath_root on the blocking pool.
runtime::Task<AsyncFile> open_file(std::string path, int flags, unsigned mode);

// The whole file as UTF-8 text ("stream did not contain valid UTF-8", invalid-data, when it is
// not).
std::string read_file_beneath_root(std::string_view path);
// The same for an open file, read from its current offset to its end.
std::string read_text(int fd);
std::string read_string_beneath_root(const std::string& path);

// The first `lines` lines, each with its line feed (a last line without one as it is; a shorter
// file whole). Never reads more than HEADER_MAX_BYTES of a regular file: when the lines are not
// complete within them and the file goes on, "Header exceeds maximum size" (invalid-data). A line
// that is not UTF-8: "Invalid UTF-8" (invalid-data). Open failures as open_beneath_root's.
std::string read_header_limited(std::string_view path, std::uint64_t lines);

// Appends line and "\n", creating the file with mode 0600 when missing.
void append_line_beneath_root(std::string_view path, std::string_view line);

// Replaces target with content: a hidden temporary file beside it, created exclusively, written,
// flushed to disk, given exactly `mode`, renamed over the target, then the directory flushed.
void write_file_atomic(std::string_view target, std::string_view content, unsigned mode);

} // namespace zerun_server::tools::files::io

namespace zerun_server::tools::files {
using io::AsyncFile;
using io::ensure_owned_by_effective_user;
using io::open_owned_beneath_root;
using io::append_line_beneath_root;
using io::HEADER_MAX_BYTES;
using io::HEADER_MAX_LINES;
using io::open_beneath_root;
using io::open_file;
using io::read_file_beneath_root;
using io::read_header_limited;
using io::read_string_beneath_root;
using io::write_file_atomic;
} // namespace zerun_server::tools::files
