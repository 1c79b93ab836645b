#pragma once
// Thin wrappers over the Linux calls the toolkit makes directly: an owning descriptor type and
// calls that retry on EINTR and throw the system's error (Error::os, which keeps the errno in
// os_error()) instead of returning -1. Callers that need to tell one errno from another catch the
// Error and look at os_error().

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

namespace zerun_server::tools::sys {

// Owns one file descriptor and closes it when it ends.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives up ownership without closing.
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (errors of close are ignored) and takes fd instead.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// A name for a *at call as a NUL-terminated string. Names below 1024 bytes are copied into an
// inline buffer, so the common case allocates nothing. Throws Error::os(EINVAL) for a name that
// holds a NUL byte, as the kernel would refuse it.
class CName {
public:
    explicit CName(std::string_view name);
    const char* c_str() const noexcept { return heap_.empty() ? inline_ : heap_.c_str(); }

private:
    char inline_[1024];
    std::string heap_;
};

UniqueFd openat(int dirfd, std::string_view name, int flags, mode_t mode = 0);
void mkdirat(int dirfd, std::string_view name, mode_t mode);
void renameat(int olddirfd, std::string_view oldname, int newdirfd, std::string_view newname);
void unlinkat(int dirfd, std::string_view name, int flags = 0);
struct stat fstat(int fd);
struct stat fstatat(int dirfd, std::string_view name, int flags);
struct stat lstat(const std::string& path);
void fchmod(int fd, mode_t mode);
void fsync(int fd);
void ftruncate(int fd, off_t length);
// flock with the given operation (LOCK_EX, LOCK_UN, optionally | LOCK_NB).
void flock(int fd, int operation);
// Replaces the file status flags (O_NONBLOCK, O_APPEND ...).
int get_status_flags(int fd);
void set_status_flags(int fd, int flags);

// One read; 0 at end of file.
std::size_t read_some(int fd, std::span<char> buffer);
// Reads at an offset until the buffer is full or the file ends; gives the count read.
std::size_t pread_full(int fd, std::span<char> buffer, std::uint64_t offset);
void write_all(int fd, std::string_view data);
// Appends all of data at the end of a regular file opened with O_APPEND, each call's bytes whole
// at the end (where nothing fails part way).
void append_all(int fd, std::string_view data);
void pwrite_all(int fd, std::string_view data, std::uint64_t offset);

} // namespace zerun_server::tools::sys
