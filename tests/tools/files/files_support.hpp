#pragma once
// Helpers for the file-operation tests: a throw-away directory, small file utilities, and forked
// children (for work as an unprivileged user, with a lowered descriptor limit or in a second
// process taking a lock).

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "error.hpp"

#include "support/helpers.hpp"
#include "support/temp_dir.hpp"

namespace files_test {

inline constexpr uid_t NOBODY = 65534;

using zerun_test::TempDir;

using zerun_test::read_file;
using zerun_test::write_file;

// The names in a directory, sorted.
inline std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

inline bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline struct stat lstat_of(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("lstat failed: " + path);
    return st;
}

inline std::string kind_name(zerun_server::ErrorKind kind)
{
    using zerun_server::ErrorKind;
    switch (kind) {
    case ErrorKind::not_found:
        return "not_found";
    case ErrorKind::permission_denied:
        return "permission_denied";
    case ErrorKind::already_exists:
        return "already_exists";
    case ErrorKind::invalid_input:
        return "invalid_input";
    case ErrorKind::invalid_data:
        return "invalid_data";
    case ErrorKind::timed_out:
        return "timed_out";
    case ErrorKind::other:
        return "other";
    }
    return "?";
}

// The outcome of fn: "ok", or "{kind}|{message}" for an Error it threw.
inline std::string outcome(const std::function<void()>& fn)
{
    try {
        fn();
        return "ok";
    } catch (const zerun_server::Error& e) {
        return kind_name(e.kind()) + "|" + e.message();
    }
}

inline void drop_to_nobody()
{
    if (::geteuid() != 0)
        return;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
        ::setresuid(NOBODY, NOBODY, NOBODY) != 0)
        ::_exit(121);
}

// Runs fn in a forked child (as uid/gid 65534 when `unprivileged` and this process is root) and
// gives its outcome as above.
inline std::string in_child(const std::function<void()>& fn, bool unprivileged = false)
{
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        if (unprivileged)
            drop_to_nobody();
        std::string result;
        try {
            result = outcome(fn);
        } catch (const std::exception& e) {
            result = std::string("exception|") + e.what();
        }
        ssize_t ignored = ::write(fds[1], result.data(), result.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed with status " + std::to_string(status);
    return out;
}

// Sets the umask for a scope.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t old_;
};

} // namespace files_test
