#include "tools/files/io.hpp"

#include "tools/files/dirs.hpp"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tools/files/path.hpp"
#include "tools/files/replace.hpp"
#include "tools/text.hpp"

namespace zerun_server::tools::files::io {

namespace {

constexpr int WALK_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t READ_BUFFER = 8192;

sys::UniqueFd open_start(bool absolute)
{
    try {
        return sys::openat(AT_FDCWD, absolute ? "/" : ".", WALK_FLAGS);
    } catch (const Error& e) {
        throw map_open_error(e.os_error(), absolute ? "Failed to open root directory"
                                                    : "Failed to open working directory");
    }
}

std::string read_all(int fd)
{
    std::string out;
    struct stat st = sys::fstat(fd);
    if (S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[READ_BUFFER];
    while (true) {
        std::size_t n = sys::read_some(fd, buffer);
        if (n == 0)
            break;
        out.append(buffer, n);
    }
    return out;
}

} // namespace

Error map_open_error(int errno_value, std::string_view context)
{
    // As every other file error, except that a link met by the final open is named as such.
    if (errno_value == ELOOP)
        return Error(ErrorKind::invalid_input, fmt::format("{} is a symlink", context));
    return dirs::io_error_context(errno_value, context);
}

Beneath open_parent_beneath_root(std::string_view target)
{
    std::optional<std::string> parent = path::parent(target);
    path::Components walk = path::split(parent ? std::string_view(*parent) : std::string_view("."));
    sys::UniqueFd dir = open_start(walk.absolute);
    for (std::string_view part : walk.parts) {
        if (part == "..")
            throw Error(ErrorKind::invalid_input, "Path traversal is not allowed");
        try {
            dir = sys::openat(dir.get(), part, WALK_FLAGS);
        } catch (const Error& e) {
            throw map_open_error(e.os_error(), "Failed to open directory");
        }
    }
    std::optional<std::string_view> name = path::final_name(target);
    if (!name)
        throw Error(ErrorKind::invalid_input, "Missing file name");
    return Beneath{std::move(dir), std::string(*name)};
}

sys::UniqueFd open_in(const Beneath& at, int flags, unsigned mode)
{
    try {
        return sys::openat(at.dir.get(), at.name, flags | O_NOFOLLOW | O_CLOEXEC,
                           static_cast<mode_t>(mode & 07777));
    } catch (const Error& e) {
        throw map_open_error(e.os_error(), "Failed to open file");
    }
}

sys::UniqueFd open_regular_in(const Beneath& at, int flags, std::string_view not_regular)
{
    sys::UniqueFd fd;
    try {
        fd = sys::openat(at.dir.get(), at.name, flags | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    } catch (const Error& e) {
        if (e.os_error() == ENXIO) // a FIFO without reader, a socket, a device without driver
            throw Error(ErrorKind::invalid_input, std::string(not_regular));
        throw map_open_error(e.os_error(), "Failed to open file");
    }
    if (!S_ISREG(sys::fstat(fd.get()).st_mode))
        throw Error(ErrorKind::invalid_input, std::string(not_regular));
    sys::set_status_flags(fd.get(), sys::get_status_flags(fd.get()) & ~O_NONBLOCK);
    return fd;
}

std::string read_regular_text_limited(std::string_view path, std::size_t limit)
{
    Beneath at = open_parent_beneath_root(path);
    sys::UniqueFd fd = open_regular_in(at, O_RDONLY, "Not a regular file");
    auto too_large = [limit] {
        return Error(ErrorKind::invalid_data, fmt::format("The file is larger than {} bytes", limit));
    };
    if (static_cast<std::uint64_t>(sys::fstat(fd.get()).st_size) > limit)
        throw too_large();
    // The size may grow after the look: the read stops one byte past the limit all the same.
    std::string out;
    char buffer[READ_BUFFER];
    while (true) {
        std::size_t n = sys::read_some(fd.get(), buffer);
        if (n == 0)
            break;
        if (out.size() + n > limit)
            throw too_large();
        out.append(buffer, n);
    }
    if (!text::is_valid_utf8(out))
        throw Error(ErrorKind::invalid_data, "stream did not contain valid UTF-8");
    return out;
}

sys::UniqueFd open_beneath_root(std::string_view path, int flags, unsigned mode)
{
    Beneath at = open_parent_beneath_root(path);
    return open_in(at, flags, mode);
}

void ensure_owned_by_effective_user(int fd, std::string_view path)
{
    const uid_t owner = sys::fstat(fd).st_uid;
    const uid_t self = ::geteuid();
    if (owner != self)
        throw Error(ErrorKind::permission_denied,
                    fmt::format("Refusing {}: owned by uid {} instead of {}", path, owner, self));
}

sys::UniqueFd open_owned_beneath_root(std::string_view path, int flags, unsigned mode)
{
    sys::UniqueFd fd = open_beneath_root(path, flags | O_NONBLOCK, mode);
    ensure_owned_by_effective_user(fd.get(), path);
    sys::set_status_flags(fd.get(), sys::get_status_flags(fd.get()) & ~O_NONBLOCK);
    return fd;
}

runtime::Task<std::size_t> AsyncFile::read_some(std::span<char> buffer)
{
    int fd = fd_.get();
    co_return co_await runtime::run_blocking([fd, buffer] { return sys::read_some(fd, buffer); });
}

runtime::Task<std::string> AsyncFile::read_to_end()
{
    int fd = fd_.get();
    co_return co_await runtime::run_blocking([fd] { return read_all(fd); });
}

runtime::Task<void> AsyncFile::write_all(std::string_view data)
{
    int fd = fd_.get();
    co_await runtime::run_blocking([fd, data] { sys::write_all(fd, data); });
}

runtime::Task<void> AsyncFile::sync_all()
{
    int fd = fd_.get();
    co_await runtime::run_blocking([fd] { sys::fsync(fd); });
}

runtime::Task<AsyncFile> open_file(std::string path, int flags, unsigned mode)
{
    // The work is a named local: GCC 12 mishandles init-captures in a lambda temporary inside a
    // co_await expression (the captured string was destroyed twice).
    auto work = [p = std::move(path), flags, mode] { return open_beneath_root(p, flags, mode); };
    sys::UniqueFd fd;
    try {
        fd = co_await runtime::run_blocking(std::move(work));
    } catch (const Error&) {
        throw;
    } catch (...) {
        throw Error(ErrorKind::other, "Failed to open file");
    }
    co_return AsyncFile(std::move(fd));
}

std::string read_text(int fd)
{
    std::string content = read_all(fd);
    if (!text::is_valid_utf8(content))
        throw Error(ErrorKind::invalid_data, "stream did not contain valid UTF-8");
    return content;
}

std::string read_file_beneath_root(std::string_view path)
{
    sys::UniqueFd fd = open_beneath_root(path, O_RDONLY, 0);
    return read_text(fd.get());
}

std::string read_string_beneath_root(const std::string& path) { return read_file_beneath_root(path); }

namespace {

// The header of a file opened in one system call: openat2 refusing a symbolic link anywhere on the
// path (the last component included) gives what the component-by-component walk gives, without an
// open and a close per directory; the header reads of an update run go over every managed file.
// Anything the kernel refuses, or a path the walk would refuse by its text, goes the long way,
// which gives the failure its exact message.
sys::UniqueFd open_header_file(std::string_view path)
{
    bool plain = path.find('\0') == std::string_view::npos && path::final_name(path).has_value();
    for (std::string_view part : path::split(path).parts)
        plain = plain && part != "..";
    if (plain) {
        struct open_how how {};
        how.flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        std::string name(path);
        long fd = ::syscall(SYS_openat2, AT_FDCWD, name.c_str(), &how, sizeof how);
        if (fd >= 0)
            return sys::UniqueFd(static_cast<int>(fd));
    }
    return open_beneath_root(path, O_RDONLY, 0);
}

// Whether a reader that has consumed HEADER_MAX_BYTES from the start of fd stands at its end. For
// a regular file the size tells without reading; anything else (a pipe, a file whose size reads
// as 0) is probed with one more byte.
bool header_at_end(int fd)
{
    struct stat st = sys::fstat(fd);
    if (S_ISREG(st.st_mode) && st.st_size > 0)
        return static_cast<std::uint64_t>(st.st_size) <= HEADER_MAX_BYTES;
    char probe;
    return sys::read_some(fd, std::span<char>(&probe, 1)) == 0;
}

} // namespace

std::string read_header_limited(std::string_view path, std::uint64_t lines)
{
    sys::UniqueFd fd = open_header_file(path);
    if (lines == 0)
        return {};
    // Read in place, at most READ_BUFFER at a time; only the lines returned are copied out.
    char header[HEADER_MAX_BYTES];
    std::size_t used = 0;
    std::size_t line_start = 0; // where the line not yet complete begins
    std::uint64_t done = 0;
    auto check_line = [&](std::size_t end) {
        if (!text::is_valid_utf8(std::string_view(header + line_start, end - line_start)))
            throw Error(ErrorKind::invalid_data, "Invalid UTF-8");
        line_start = end;
    };
    while (true) {
        // Never ask for more than the limit leaves, so a long file costs at most the limit.
        std::size_t room = HEADER_MAX_BYTES - used;
        if (room == 0) {
            if (!header_at_end(fd.get()))
                throw Error(ErrorKind::invalid_data, "Header exceeds maximum size");
            break;
        }
        std::size_t n = sys::read_some(fd.get(), std::span<char>(header + used, std::min(room, READ_BUFFER)));
        if (n == 0)
            break;
        std::size_t pos = used;
        used += n;
        while (const void* nl = std::memchr(header + pos, '\n', used - pos)) {
            pos = static_cast<std::size_t>(static_cast<const char*>(nl) - header) + 1;
            check_line(pos);
            if (++done == lines)
                return std::string(header, pos);
        }
    }
    if (line_start < used)
        check_line(used);
    return std::string(header, used);
}

void append_line_beneath_root(std::string_view path, std::string_view line)
{
    try {
        sys::UniqueFd fd = open_beneath_root(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::string record;
        record.reserve(line.size() + 1);
        record.append(line);
        record += '\n';
        // One write, so concurrent appenders never interleave inside a line.
        sys::write_all(fd.get(), record);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to write to file: {}", path));
    }
}

void write_file_atomic(std::string_view target, std::string_view content, unsigned mode)
{
    replace::AtomicReplace r = replace::AtomicReplace::begin(target, mode);
    r.write(content);
    r.commit();
}

} // namespace zerun_server::tools::files::io
