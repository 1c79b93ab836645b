#pragma once
// An exclusive advisory lock between processes on a lock file beside a protected file (callers
// name it "{file}.lock"). The lock file is created when missing and removed on release.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "runtime.hpp"
#include "tools/sys.hpp"

namespace zerun_server::tools::files::lock {

class FileLock;
// The body of acquire_file_lock and acquire_owned_file_lock below; call those.
FileLock acquire_lock(std::string_view lock_path, std::optional<std::chrono::milliseconds> wait_limit,
                      bool owned_only);

class FileLock {
public:
    FileLock(FileLock&& other) noexcept = default;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { release_file_lock(); }

    const std::string& path() const noexcept { return path_; }
    bool held() const noexcept { return fd_.valid(); }

    // Removes the lock file (while still holding the lock, so a process that opened the old file
    // and is granted it afterwards sees it gone and starts over), then unlocks and closes. Errors
    // are ignored. Runs when the value ends; calling it early is allowed.
    void release_file_lock() noexcept;

private:
    friend FileLock acquire_lock(std::string_view, std::optional<std::chrono::milliseconds>, bool);
    FileLock(std::string path, sys::UniqueFd dir, std::string name, sys::UniqueFd fd)
        : path_(std::move(path)), dir_(std::move(dir)), name_(std::move(name)), fd_(std::move(fd))
    {
    }

    std::string path_;
    sys::UniqueFd dir_; // the directory holding the lock file, so release removes it by descriptor
    std::string name_;
    sys::UniqueFd fd_;
};

// Opens (creating, mode 0600) the lock file beneath root and waits for the exclusive lock. The
// wait has no bound unless wait_limit is given; past the limit it fails with
// "Timed out waiting for lock {path}". Blocks the calling thread: asynchronous code uses
// acquire_file_lock_async.
FileLock acquire_file_lock(std::string_view lock_path,
                           std::optional<std::chrono::milliseconds> wait_limit = std::nullopt);

// acquire_file_lock on the blocking pool.
runtime::Task<FileLock> acquire_file_lock_async(
    std::string lock_path, std::optional<std::chrono::milliseconds> wait_limit = std::nullopt);

// acquire_file_lock for a lock file in a directory others may write to: a lock file that does not
// belong to the effective user is refused before it is waited on (ensure_owned_by_effective_user),
// so nobody can hold a privileged caller up with a lock file of their own.
FileLock acquire_owned_file_lock(std::string_view lock_path,
                                 std::optional<std::chrono::milliseconds> wait_limit = std::nullopt);

} // namespace zerun_server::tools::files::lock

namespace zerun_server::tools::files {
using lock::acquire_file_lock;
using lock::acquire_file_lock_async;
using lock::acquire_owned_file_lock;
using lock::FileLock;
} // namespace zerun_server::tools::files
