#include "tools/files/dirs.hpp"

#include <cerrno>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tools/files/path.hpp"
#include "tools/sys.hpp"

namespace zerun_server::tools::files::dirs {

namespace {

constexpr int WALK_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether the directory is there already, reached without a symbolic link anywhere on the path:
// one openat2 instead of an open and a close per component. Only for root, who could open every
// directory on the way for reading as the walk does; anything else takes the walk, which gives
// every refusal its message and creates what is missing.
bool exists_without_links(std::string_view dir_path, const path::Components& c)
{
    if (::geteuid() != 0 || dir_path.find('\0') != std::string_view::npos)
        return false;
    for (std::string_view part : c.parts)
        if (part == "..")
            return false;
    struct open_how how {};
    how.flags = WALK_FLAGS;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string name(dir_path);
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, name.c_str(), &how, sizeof how);
    if (fd < 0)
        return false;
    ::close(static_cast<int>(fd));
    return true;
}

} // namespace

Error io_error_context(int errno_value, std::string_view context)
{
    switch (errno_value) {
    case ENOENT:
        return Error(ErrorKind::not_found, std::string(context));
    case EACCES:
        return Error(ErrorKind::permission_denied, std::string(context));
    case ENOTDIR:
    case EINVAL:
    case ELOOP:
        return Error(ErrorKind::invalid_input, std::string(context));
    default:
        return Error(ErrorKind::other, fmt::format("{}: {}", context, errno_name_text(errno_value)));
    }
}

void ensure_dir_safe(std::string_view dir_path)
{
    path::Components c = path::split(dir_path);
    if (exists_without_links(dir_path, c))
        return;
    sys::UniqueFd dir;
    try {
        dir = sys::openat(AT_FDCWD, c.absolute ? "/" : ".", WALK_FLAGS);
    } catch (const Error& e) {
        throw io_error_context(e.os_error(), c.absolute ? "Failed to open root directory"
                                                        : "Failed to open working directory");
    }
    for (std::string_view part : c.parts) {
        if (part == "..")
            throw Error(ErrorKind::invalid_input, "path traversal is not allowed");
        sys::UniqueFd next;
        try {
            next = sys::openat(dir.get(), part, WALK_FLAGS);
        } catch (const Error& e) {
            if (e.os_error() != ENOENT)
                throw io_error_context(e.os_error(), "Failed to open directory");
            // Created through the descriptor already held, never through a path resolved anew;
            // another process winning the race is no failure.
            try {
                sys::mkdirat(dir.get(), part, 0777);
            } catch (const Error& m) {
                if (m.os_error() != EEXIST)
                    throw;
            }
            try {
                next = sys::openat(dir.get(), part, WALK_FLAGS);
            } catch (const Error& again) {
                throw io_error_context(again.os_error(), "Failed to open directory");
            }
        }
        dir = std::move(next);
    }
}

runtime::Task<void> create_dir_all_async(std::string dir_path)
{
    // A named local, not a temporary in the co_await expression (see io::open_file).
    auto work = [p = std::move(dir_path)] { ensure_dir_safe(p); };
    try {
        co_await runtime::run_blocking(std::move(work));
    } catch (const Error&) {
        throw;
    } catch (...) {
        throw Error(ErrorKind::other, "Failed to create directory task");
    }
}

void ensure_no_symlink_ancestors(std::string_view target)
{
    std::optional<std::string> ancestor = path::parent(target);
    while (ancestor) {
        if (!ancestor->empty()) {
            try {
                struct stat st = sys::lstat(*ancestor);
                if (S_ISLNK(st.st_mode))
                    throw Error(ErrorKind::invalid_input, "path component is a symlink");
            } catch (const Error& e) {
                if (e.os_error() != ENOENT)
                    throw;
            }
        }
        ancestor = path::parent(*ancestor);
    }
}

} // namespace zerun_server::tools::files::dirs
