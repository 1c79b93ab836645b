#include "tools/files/io.hpp"

#include "tools/files/dirs.hpp"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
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

sys::UniqueFd open_beneath_root(std::string_view path, int flags, unsigned mode)
{
    Beneath at = open_parent_beneath_root(path);
    return open_in(at, flags, mode);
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

std::string read_file_beneath_root(std::string_view path)
{
    sys::UniqueFd fd = open_beneath_root(path, O_RDONLY, 0);
    std::string content = read_all(fd.get());
    if (!text::is_valid_utf8(content))
        throw Error(ErrorKind::invalid_data, "stream did not contain valid UTF-8");
    return content;
}

std::string read_string_beneath_root(const std::string& path) { return read_file_beneath_root(path); }

std::string read_header_limited(std::string_view path, std::uint64_t lines)
{
    sys::UniqueFd fd = open_beneath_root(path, O_RDONLY, 0);
    std::string result;
    if (lines == 0)
        return result;
    std::string line;
    std::uint64_t done = 0;
    std::size_t consumed = 0;
    char buffer[READ_BUFFER];
    auto take_line = [&] {
        if (!text::is_valid_utf8(line))
            throw Error(ErrorKind::invalid_data, "Invalid UTF-8");
        result += line;
        line.clear();
    };
    while (true) {
        std::size_t n = sys::read_some(fd.get(), buffer);
        if (n == 0)
            break;
        for (std::size_t i = 0; i < n; ++i) {
            if (++consumed > HEADER_MAX_BYTES)
                throw Error(ErrorKind::invalid_data, "Header exceeds maximum size");
            line += buffer[i];
            if (buffer[i] == '\n') {
                take_line();
                if (++done == lines)
                    return result;
            }
        }
    }
    if (!line.empty())
        take_line();
    return result;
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
