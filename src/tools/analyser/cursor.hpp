#pragma once
// The scan's memory between runs: the cursor file, "{inode} {offset}\n", naming the MySQL log
// file the scan last read and how far. It lives in a directory others may write to, so a cursor
// file that is not the effective user's own is refused, never read or rewritten.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "runtime.hpp"

namespace zerun_server::tools::analyser::cursor {

inline constexpr std::string_view CURSOR_TARGET = "zerun_server::tools::analyser::cursor";

struct MysqlLogCursor {
    std::uint64_t inode = 0;
    std::uint64_t offset = 0;
    bool operator==(const MysqlLogCursor&) const = default;
};

// The first two white-space separated pieces as unsigned decimal numbers (one leading "+"
// allowed); further pieces are ignored. Anything else logs the warning
// "MySQL log cursor file is invalid and will be reset" and gives none.
std::optional<MysqlLogCursor> parse_mysql_cursor(std::string_view text);

// Where a scan of the log resumes: the cursor's offset when it names this file (same inode) and
// the file still reaches it; otherwise 0, with the info record
// "MySQL log cursor reset due to rotation or truncation" (none when there is no cursor).
std::uint64_t cursor_resume_offset(const std::optional<MysqlLogCursor>& cursor, const struct stat& log_status);

// Reads the cursor file (no symbolic link followed anywhere on the path). None when it does not
// exist. Fails with the read error itself (a symbolic link, text that is not UTF-8 ...) or with
// the refusal of a file owned by someone else. Blocks.
std::optional<MysqlLogCursor> read_mysql_cursor(std::string_view cursor_path);

// Creates the cursor file's directory when missing (no symbolic link followed); failure
// "Failed to prepare cursor directory". Blocks.
void prepare_cursor_directory(std::string_view cursor_path);

// Replaces the cursor file's content with "{inode} {offset}\n", creating it (mode 0600) and its
// directory when missing. Failures: "Failed to prepare cursor directory",
// "Refusing to write MySQL log cursor to symlink", "Failed to open MySQL log cursor" (also over
// the refusal of a file owned by someone else), "Failed to write MySQL log cursor". Blocks.
void write_mysql_cursor_blocking(std::string_view cursor_path, std::uint64_t inode, std::uint64_t offset);

// write_mysql_cursor_blocking on the blocking pool.
runtime::Task<void> write_mysql_cursor(std::string cursor_path, std::uint64_t inode, std::uint64_t offset);

} // namespace zerun_server::tools::analyser::cursor

namespace zerun_server::tools::analyser {
using cursor::cursor_resume_offset;
using cursor::MysqlLogCursor;
using cursor::parse_mysql_cursor;
using cursor::prepare_cursor_directory;
using cursor::read_mysql_cursor;
using cursor::write_mysql_cursor;
using cursor::write_mysql_cursor_blocking;
} // namespace zerun_server::tools::analyser
