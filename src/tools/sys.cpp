/*
 * Runs system calls and turns their failures into a thrown Error that holds errno. Names pass
 * through CName first, which keeps a NUL-terminated copy alive for the length of the call.
 * Opening, syncing, truncating, locking, reading and writing start again when a signal interrupts
 * them; the other calls throw on their first failure. The three writers share write_fully, which
 * decides whether to retry, fail or go on with the rest, and differ only in the call they hand it.
 */
#include "tools/sys.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

#include "error.hpp"

namespace zerun_server::tools::sys {

namespace {

// Must directly follow the failed call, since any library call in between may overwrite errno.
[[noreturn]] void throw_errno() { throw Error::os(errno); }

} // namespace

// The destructor and move assignment both close through here. fd must not be the descriptor
// already held, or the object would keep a number it has just closed.
void UniqueFd::reset(int fd) noexcept
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

CName::CName(std::string_view name)
{
    // The kernel stops at the first NUL, so the call would otherwise act on a shorter name than
    // the caller gave.
    if (name.find('\0') != std::string_view::npos)
        throw Error::os(EINVAL);
    // Strictly less, to leave room for the terminator: 1023 bytes fit inline, 1024 go to the heap.
    // A heap name is therefore never empty, which is how c_str() tells the two apart.
    if (name.size() < sizeof inline_) {
        std::memcpy(inline_, name.data(), name.size());
        inline_[name.size()] = '\0';
    } else {
        inline_[0] = '\0';
        heap_.assign(name);
    }
}

UniqueFd openat(int dirfd, std::string_view name, int flags, mode_t mode)
{
    CName c(name);
    while (true) {
        int fd = ::openat(dirfd, c.c_str(), flags, mode);
        if (fd >= 0)
            return UniqueFd(fd);
        if (errno != EINTR)
            throw_errno();
    }
}

void mkdirat(int dirfd, std::string_view name, mode_t mode)
{
    CName c(name);
    if (::mkdirat(dirfd, c.c_str(), mode) != 0)
        throw_errno();
}

void renameat(int olddirfd, std::string_view oldname, int newdirfd, std::string_view newname)
{
    CName o(oldname);
    CName n(newname);
    if (::renameat(olddirfd, o.c_str(), newdirfd, n.c_str()) != 0)
        throw_errno();
}

void unlinkat(int dirfd, std::string_view name, int flags)
{
    CName c(name);
    if (::unlinkat(dirfd, c.c_str(), flags) != 0)
        throw_errno();
}

struct stat fstat(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw_errno();
    return st;
}

struct stat fstatat(int dirfd, std::string_view name, int flags)
{
    CName c(name);
    struct stat st {};
    if (::fstatat(dirfd, c.c_str(), &st, flags) != 0)
        throw_errno();
    return st;
}

struct stat lstat(const std::string& path)
{
    CName c(path);
    struct stat st {};
    if (::lstat(c.c_str(), &st) != 0)
        throw_errno();
    return st;
}

void fchmod(int fd, mode_t mode)
{
    if (::fchmod(fd, mode) != 0)
        throw_errno();
}

void fsync(int fd)
{
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            throw_errno();
    }
}

void ftruncate(int fd, off_t length)
{
    while (::ftruncate(fd, length) != 0) {
        if (errno != EINTR)
            throw_errno();
    }
}

// With LOCK_NB, a lock held elsewhere also arrives as a thrown Error, with EWOULDBLOCK.
void flock(int fd, int operation)
{
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR)
            throw_errno();
    }
}

int get_status_flags(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        throw_errno();
    return flags;
}

void set_status_flags(int fd, int flags)
{
    // F_SETFL replaces the changeable flags as a set, so to add one, start from what
    // get_status_flags returns.
    if (::fcntl(fd, F_SETFL, flags) != 0)
        throw_errno();
}

std::size_t read_some(int fd, std::span<char> buffer)
{
    while (true) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            throw_errno();
    }
}

std::size_t pread_full(int fd, std::span<char> buffer, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done,
                            static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_errno();
        }
        // End of file is no error here: the caller sees it as a count below the buffer's size.
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

namespace {

// Hands all of data to one write call after another (write_at gets the bytes done so far),
// retrying on EINTR. A write that takes nothing would loop for ever, so it fails.
template <class WriteAt>
void write_fully(std::string_view data, WriteAt write_at)
{
    std::uint64_t done = 0;
    while (!data.empty()) {
        ssize_t n = write_at(data, done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_errno();
        }
        if (n == 0)
            throw Error("failed to write whole buffer");
        data.remove_prefix(static_cast<std::size_t>(n));
        done += static_cast<std::uint64_t>(n);
    }
}

} // namespace

void write_all(int fd, std::string_view data)
{
    write_fully(data, [fd](std::string_view rest, std::uint64_t) { return ::write(fd, rest.data(), rest.size()); });
}

void append_all(int fd, std::string_view data)
{
    // An append that says so itself takes no lock on the descriptor's file position, which
    // threads appending through one descriptor would otherwise queue on; the kernel still puts
    // each write whole at the end. Where the flag is unknown, a plain write on the O_APPEND
    // descriptor does the same.
    static std::atomic<bool> flag_known{true};
    write_fully(data, [fd](std::string_view rest, std::uint64_t) -> ssize_t {
        if (flag_known.load(std::memory_order_relaxed)) {
            iovec v{const_cast<char*>(rest.data()), rest.size()};
            const ssize_t n = ::pwritev2(fd, &v, 1, 0, RWF_APPEND);
            // Other errors, EINTR among them, go back to write_fully, which retries or throws.
            if (n >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS))
                return n;
            // Later calls skip the attempt. Relaxed order is enough because the flag guards no
            // other data: a thread that still sees the old value just tries once more.
            flag_known.store(false, std::memory_order_relaxed);
        }
        return ::write(fd, rest.data(), rest.size());
    });
}

void pwrite_all(int fd, std::string_view data, std::uint64_t offset)
{
    // The offset moves with the bytes done: if a write at 100 takes 30 bytes, the rest goes to
    // 130.
    write_fully(data, [fd, offset](std::string_view rest, std::uint64_t done) {
        return ::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(offset + done));
    });
}

} // namespace zerun_server::tools::sys
