/*
 * Takes an exclusive flock on a file opened through the directory walk of io.hpp and returns it as
 * a move-only FileLock. Both blocking entry points and the asynchronous one end in acquire_lock,
 * which opens, waits, and then checks that the inode it locked is still the one at the path. That
 * check pairs with release_file_lock, which unlinks before it unlocks, so neither order can change
 * alone.
 */
#include "tools/files/lock.hpp"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>

#include <fmt/format.h>

#include "error.hpp"
#include "tools/files/io.hpp"

namespace zerun_server::tools::files::lock {

namespace {

// An inode number is unique only within one file system, so the device must match too.
bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void wait_for_lock(int fd, std::string_view path,
                   const std::optional<std::chrono::steady_clock::time_point>& deadline)
{
    if (!deadline) {
        sys::flock(fd, LOCK_EX);
        return;
    }
    while (true) {
        try {
            sys::flock(fd, LOCK_EX | LOCK_NB);
            return;
        } catch (const Error& e) {
            // EWOULDBLOCK means the lock is held elsewhere and is worth another try; every other
            // error ends the wait.
            if (e.os_error() != EWOULDBLOCK)
                throw;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= *deadline)
            throw Error(fmt::format("Timed out waiting for lock {}", path));
        // Sleeps 20 ms or whatever is left: with 5 ms to go it sleeps 5 ms and tries once more
        // before timing out. A limit of zero still gets one try.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(*deadline - now, std::chrono::milliseconds(20)));
    }
}

} // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other) {
        // Must come first: removing the old lock file needs the name_, dir_ and fd_ overwritten
        // below.
        release_file_lock();
        path_ = std::move(other.path_);
        dir_ = std::move(other.dir_);
        name_ = std::move(other.name_);
        fd_ = std::move(other.fd_);
    }
    return *this;
}

void FileLock::release_file_lock() noexcept
{
    if (!fd_.valid())
        return;
    try {
        // Only the file this lock holds is removed, never one another holder created since.
        struct stat held = sys::fstat(fd_.get());
        struct stat at_path = sys::fstatat(dir_.get(), name_, AT_SYMLINK_NOFOLLOW);
        if (same_file(held, at_path))
            sys::unlinkat(dir_.get(), name_);
    } catch (...) {
    }
    // Has its own try block so that a failed stat or removal above still leads to the unlock.
    try {
        sys::flock(fd_.get(), LOCK_UN);
    } catch (...) {
    }
    fd_.reset();
    dir_.reset();
}

FileLock acquire_lock(std::string_view lock_path, std::optional<std::chrono::milliseconds> wait_limit,
                      bool owned_only)
{
    // Fixed once, outside the loop, so starting over does not renew the caller's limit.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (wait_limit)
        deadline = std::chrono::steady_clock::now() + *wait_limit;
    while (true) {
        io::Beneath at = io::open_parent_beneath_root(lock_path);
        sys::UniqueFd fd = io::open_in(at, O_RDWR | O_CREAT, 0600);
        if (owned_only)
            io::ensure_owned_by_effective_user(fd.get(), lock_path);
        wait_for_lock(fd.get(), lock_path, deadline);
        // The previous holder removes the lock file before unlocking it. When the file locked here
        // is no longer the one at the path, another process may already lock a new file there, so
        // this lock excludes nobody: start over.
        struct stat held = sys::fstat(fd.get());
        try {
            struct stat at_path = sys::fstatat(at.dir.get(), at.name, AT_SYMLINK_NOFOLLOW);
            if (same_file(held, at_path))
                return FileLock(std::string(lock_path), std::move(at.dir), std::move(at.name), std::move(fd));
        } catch (const Error& e) {
            // ENOENT means the path has no file now; the next round creates one.
            if (e.os_error() != ENOENT)
                throw;
        }
    }
}

FileLock acquire_file_lock(std::string_view lock_path, std::optional<std::chrono::milliseconds> wait_limit)
{
    return acquire_lock(lock_path, wait_limit, false);
}

FileLock acquire_owned_file_lock(std::string_view lock_path, std::optional<std::chrono::milliseconds> wait_limit)
{
    return acquire_lock(lock_path, wait_limit, true);
}

runtime::Task<FileLock> acquire_file_lock_async(std::string lock_path,
                                                std::optional<std::chrono::milliseconds> wait_limit)
{
    // A named local, not a temporary in the co_await expression (see io::open_file).
    auto work = [p = std::move(lock_path), wait_limit] { return acquire_file_lock(p, wait_limit); };
    co_return co_await runtime::run_blocking(std::move(work));
}

} // namespace zerun_server::tools::files::lock
