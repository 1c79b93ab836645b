/*
 * Remembers where the log scan stopped, as an inode and a byte offset in a small text file, so
 * that the next scan can continue from there. A scan reads the file into an optional cursor,
 * checks that against the stat of the log it has open to get a start offset, and stores a new pair
 * at the end. A missing or unparsable file gives no cursor, which means a start at 0, while other
 * read errors are thrown to the caller.
 */
#include "tools/analyser/cursor.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "tools/files/dirs.hpp"
#include "tools/files/io.hpp"
#include "tools/files/path.hpp"
#include "tools/sys.hpp"
#include "tools/text.hpp"

namespace zerun_server::tools::analyser::cursor {

namespace {

// Turns the parser's exception into none, so a malformed number and one that overflows 64 bits
// count alike as a bad cursor.
std::optional<std::uint64_t> parse_number(std::string_view piece)
{
    try {
        return text::parse_unsigned_decimal(piece, UINT64_MAX);
    } catch (const Error&) {
        return std::nullopt;
    }
}

} // namespace

void prepare_cursor_directory(std::string_view cursor_path)
{
    std::optional<std::string> parent = files::path::parent(cursor_path);
    // A bare file name has no directory part, so there is nothing to create.
    if (!parent || parent->empty())
        return;
    try {
        files::ensure_dir_safe(*parent);
    } catch (const Error& e) {
        throw e.context("Failed to prepare cursor directory");
    }
}

std::optional<MysqlLogCursor> parse_mysql_cursor(std::string_view text)
{
    // The file is read as UTF-8 text, so the Unicode split applies to valid input.
    std::vector<std::string> pieces = text::split_whitespace(text);
    if (pieces.size() >= 2) {
        std::optional<std::uint64_t> inode = parse_number(pieces[0]);
        std::optional<std::uint64_t> offset = parse_number(pieces[1]);
        if (inode && offset)
            return MysqlLogCursor{*inode, *offset};
    }
    ZLOG_WARN(CURSOR_TARGET, "MySQL log cursor file is invalid and will be reset");
    return std::nullopt;
}

std::uint64_t cursor_resume_offset(const std::optional<MysqlLogCursor>& cursor, const struct stat& log_status)
{
    if (!cursor)
        return 0;
    // An offset equal to the size is still valid: with 500 bytes and offset 500 the scan resumes
    // at 500 and finds nothing new, while a log of 499 bytes restarts at 0.
    if (cursor->inode == static_cast<std::uint64_t>(log_status.st_ino) &&
        cursor->offset <= static_cast<std::uint64_t>(log_status.st_size))
        return cursor->offset;
    ZLOG_INFO(CURSOR_TARGET, "MySQL log cursor reset due to rotation or truncation");
    return 0;
}

std::optional<MysqlLogCursor> read_mysql_cursor(std::string_view cursor_path)
{
    std::string content;
    try {
        sys::UniqueFd fd = files::open_owned_beneath_root(cursor_path, O_RDONLY, 0);
        content = files::io::read_text(fd.get());
    } catch (const Error& e) {
        // Only absence counts as a first scan; a refusal or an I/O error must not silently restart
        // at 0.
        if (e.kind() == ErrorKind::not_found)
            return std::nullopt;
        throw;
    }
    return parse_mysql_cursor(content);
}

void write_mysql_cursor_blocking(std::string_view cursor_path, std::uint64_t inode, std::uint64_t offset)
{
    prepare_cursor_directory(cursor_path);
    bool link = false;
    try {
        link = S_ISLNK(sys::lstat(std::string(cursor_path)).st_mode);
    } catch (const Error&) {
        // Missing, or unreadable: the open below decides, without following a link.
    }
    if (link)
        throw Error(ErrorKind::invalid_input, "Refusing to write MySQL log cursor to symlink");
    sys::UniqueFd fd;
    try {
        // Emptied only after the owner check: someone else's file stays as it is.
        fd = files::open_owned_beneath_root(cursor_path, O_WRONLY | O_CREAT, 0600);
        sys::ftruncate(fd.get(), 0);
    } catch (const Error& e) {
        throw e.context("Failed to open MySQL log cursor");
    }
    try {
        sys::write_all(fd.get(), fmt::format("{} {}\n", inode, offset));
    } catch (const Error& e) {
        throw e.context("Failed to write MySQL log cursor");
    }
    // Written straight to the descriptor: nothing is left to flush, and the file is not synced.
}

runtime::Task<void> write_mysql_cursor(std::string cursor_path, std::uint64_t inode, std::uint64_t offset)
{
    // The references point at the coroutine's own by-value parameters, which live in its frame
    // until the awaited work has ended.
    auto work = [&cursor_path, inode, offset] { write_mysql_cursor_blocking(cursor_path, inode, offset); };
    co_await runtime::run_blocking(std::move(work));
}

} // namespace zerun_server::tools::analyser::cursor
