#include "system/setup/config/file_ops.hpp"

#include <cerrno>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "error.hpp"
#include "tools/files/io.hpp"
#include "tools/files/path.hpp"
#include "tools/files/replace.hpp"
#include "tools/sys.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::setup::config::file_ops {

namespace {

namespace io = tools::files::io;
namespace fpath = tools::files::path;
namespace sys = tools::sys;

constexpr std::size_t READ_BUFFER = 8192;

// Runs blocking work on the pool; a failure of the pool task itself (not an Error of the work) is
// the system error "background task failed".
template <class F>
auto on_pool(F work) -> runtime::Task<std::invoke_result_t<F&>>
{
    try {
        co_return co_await runtime::run_blocking(std::move(work));
    } catch (const Error&) {
        throw;
    } catch (...) {
        throw Error(ErrorKind::other, "background task failed");
    }
}

void check_components_blocking(const std::string& target)
{
    try {
        std::optional<std::string> current = target;
        bool is_target = true;
        while (current) {
            if (!current->empty()) {
                bool is_link = false;
                try {
                    is_link = S_ISLNK(sys::lstat(*current).st_mode);
                } catch (const Error& e) {
                    if (e.os_error() != ENOENT)
                        throw;
                    if (!is_target)
                        throw Error(ErrorKind::not_found, "path component does not exist");
                }
                if (is_link)
                    throw Error(ErrorKind::invalid_input, "path component is a symlink");
            }
            is_target = false;
            current = fpath::parent(*current);
        }
    } catch (const Error& e) {
        throw e.context(fmt::format("Refusing to access {}", target));
    }
}

// A regular file with one link only: root never truncates, writes or hands over a FIFO, a device
// or a hard link to some other file planted in a directory a user controls.
void require_single_regular_file(int fd)
{
    struct stat st = sys::fstat(fd);
    if (!S_ISREG(st.st_mode))
        throw Error(ErrorKind::invalid_input, "not a regular file");
    if (st.st_nlink > 1)
        throw Error(ErrorKind::invalid_input, "file has more than one link");
}

bool running_as_root() { return ::geteuid() == 0; }

void remove_beneath(const std::string& path) noexcept
{
    try {
        io::Beneath at = io::open_parent_beneath_root(path);
        sys::unlinkat(at.dir.get(), at.name);
    } catch (...) {
    }
}

} // namespace

runtime::Task<void> check_path_components(std::string path)
{
    auto work = [&path] { check_components_blocking(path); };
    co_await on_pool(std::move(work));
}

runtime::Task<std::uint32_t> existing_file_mode(std::string path, std::uint32_t default_mode)
{
    auto work = [&path, default_mode]() -> std::uint32_t {
        check_components_blocking(path);
        struct stat st {};
        try {
            st = sys::lstat(path);
        } catch (const Error& e) {
            if (e.os_error() == ENOENT)
                return default_mode;
            throw e.context(fmt::format("Failed to read metadata for {}", path));
        }
        if (S_ISLNK(st.st_mode))
            throw Error(ErrorKind::invalid_input, fmt::format("Refusing to read symlink {}", path));
        return static_cast<std::uint32_t>(st.st_mode) & 07777;
    };
    co_return co_await on_pool(std::move(work));
}

runtime::Task<std::string> write_temp_file(std::string target, std::string content, std::uint32_t mode)
{
    auto work = [&target, &content, mode]() -> std::string {
        check_components_blocking(target);
        std::optional<std::string> parent = fpath::parent(target);
        if (!parent)
            throw Error("Missing parent directory for target path");
        std::optional<std::string_view> name = fpath::final_name(target);
        if (!name || !tools::text::is_valid_utf8(*name))
            throw Error("Missing file name for target path");
        std::string temp_name = tools::files::replace::sibling_temp_name(*name);
        std::string temp_path = fpath::join(*parent, temp_name);

        const mode_t bits = static_cast<mode_t>(mode & 07777);
        io::Beneath at = with_context("Failed to open temporary file", [&] { return io::open_parent_beneath_root(temp_path); });
        sys::UniqueFd fd = with_context("Failed to open temporary file", [&] {
            return sys::openat(at.dir.get(), at.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
        });
        try {
            with_context("Failed to write temporary file", [&] { sys::write_all(fd.get(), content); });
            // Flushed to disk before any rename can make it the live file: after a crash the
            // target holds either its old or its new content, never an empty file.
            with_context("Failed to flush temporary file", [&] { sys::fsync(fd.get()); });
            // Through the descriptor, so the exact mode (not reduced by the umask) lands on the
            // file created here and nowhere else.
            with_context("Failed to set permissions on temporary file", [&] { sys::fchmod(fd.get(), bits); });
        } catch (...) {
            fd.reset();
            try {
                sys::unlinkat(at.dir.get(), at.name);
            } catch (const Error&) {
            }
            throw;
        }
        return temp_path;
    };
    co_return co_await on_pool(std::move(work));
}

runtime::Task<void> replace_file(std::string temp_path, std::string target, std::uint32_t mode)
{
    auto work = [&temp_path, &target, mode] {
        const std::string replace_context = fmt::format("Failed to replace {}", target);
        std::optional<io::Beneath> temp_at;
        try {
            check_components_blocking(target);
            io::Beneath target_at = with_context(replace_context, [&] { return io::open_parent_beneath_root(target); });
            temp_at = with_context(replace_context, [&] { return io::open_parent_beneath_root(temp_path); });
            // The mode goes on before the rename, through a descriptor of the temporary file: the
            // target never appears with other permissions, and a failure leaves it untouched.
            sys::UniqueFd temp_fd = with_context(replace_context, [&] {
                return sys::openat(temp_at->dir.get(), temp_at->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            });
            with_context(fmt::format("Failed to set permissions on {}", target), [&] {
                require_single_regular_file(temp_fd.get());
                sys::fchmod(temp_fd.get(), static_cast<mode_t>(mode & 07777));
            });
            with_context(replace_context, [&] {
                sys::renameat(temp_at->dir.get(), temp_at->name, target_at.dir.get(), target_at.name);
            });
            try {
                sys::fsync(target_at.dir.get());
            } catch (const Error&) {
                // The rename is done; a directory that cannot be flushed only weakens crash safety.
            }
        } catch (...) {
            if (temp_path != target)
                remove_beneath(temp_path);
            throw;
        }
    };
    try {
        co_await runtime::run_blocking(std::move(work));
    } catch (const Error&) {
        throw;
    } catch (...) {
        throw Error(ErrorKind::other, "background task failed").context(fmt::format("Failed to replace {}", target));
    }
}

runtime::Task<void> remove_temp_file(std::string temp_path)
{
    auto work = [&temp_path] { remove_beneath(temp_path); };
    try {
        co_await on_pool(std::move(work));
    } catch (const Error&) {
    }
}

runtime::Task<void> write_file(std::string path, std::string content, std::uint32_t mode)
{
    auto work = [&path, &content, mode] {
        check_components_blocking(path);
        const mode_t bits = static_cast<mode_t>(mode & 07777);
        const std::string open_context = fmt::format("Failed to open {}", path);
        sys::UniqueFd fd = with_context(open_context, [&] {
            io::Beneath at = io::open_parent_beneath_root(path);
            // Not truncated by the open: the file is examined first.
            sys::UniqueFd f = open_regular_file_at(at.dir.get(), at.name, O_WRONLY | O_CREAT, bits);
            sys::ftruncate(f.get(), 0);
            return f;
        });
        with_context(fmt::format("Failed to write {}", path), [&] { sys::write_all(fd.get(), content); });
        with_context(fmt::format("Failed to flush {}", path), [&] { sys::fsync(fd.get()); });
        with_context(fmt::format("Failed to set permissions on {}", path), [&] { sys::fchmod(fd.get(), bits); });
    };
    co_await on_pool(std::move(work));
}

runtime::Task<std::string> read_file_to_string(std::string path)
{
    auto work = [&path]() -> std::string {
        // O_NONBLOCK: a FIFO put in place of the file gives an empty read instead of a hang.
        sys::UniqueFd fd = with_context(fmt::format("Failed to open {}", path),
                                 [&] { return io::open_beneath_root(path, O_RDONLY | O_NONBLOCK, 0); });
        return with_context(fmt::format("Failed to read {}", path), [&] {
            std::string out;
            char buffer[READ_BUFFER];
            while (std::size_t n = sys::read_some(fd.get(), buffer))
                out.append(buffer, n);
            if (!tools::text::is_valid_utf8(out))
                throw Error(ErrorKind::invalid_data, "stream did not contain valid UTF-8");
            return out;
        });
    };
    co_return co_await on_pool(std::move(work));
}

sys::UniqueFd open_regular_file_at(int dir_fd, std::string_view name, int flags, std::uint32_t mode)
{
    sys::UniqueFd fd = sys::openat(dir_fd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                   static_cast<mode_t>(mode & 07777));
    require_single_regular_file(fd.get());
    return fd;
}

void set_owner(int fd, std::string_view path, std::uint32_t uid, std::uint32_t gid)
{
    if (!running_as_root())
        return;
    with_context(fmt::format("Set ownership on {}", path), [&] {
        struct stat st = sys::fstat(fd);
        // A second link to a file elsewhere (/etc/shadow, say) must not change hands with it.
        if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && st.st_nlink > 1)
            throw Error(ErrorKind::invalid_input, "file has more than one link");
        if (::fchownat(fd, "", static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_EMPTY_PATH) != 0)
            throw Error::os(errno);
    });
}

void set_owner(std::string_view path, std::uint32_t uid, std::uint32_t gid)
{
    if (!running_as_root())
        return;
    sys::UniqueFd fd = with_context(fmt::format("Set ownership on {}", path), [&] {
        io::Beneath at = io::open_parent_beneath_root(path);
        // O_PATH with O_NOFOLLOW holds the entry itself: a symbolic link is not resolved, so the
        // link gets the owner and its target keeps its own.
        return sys::openat(at.dir.get(), at.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    });
    set_owner(fd.get(), path, uid, gid);
}

std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> out;
    for (std::string_view line : tools::text::split_lines(text))
        out.emplace_back(line);
    return out;
}

std::string join_lines(const std::vector<std::string>& lines)
{
    std::size_t size = 1;
    for (const std::string& line : lines)
        size += line.size() + 1;
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += lines[i];
    }
    out += '\n';
    return out;
}

} // namespace zerun_server::system::setup::config::file_ops
