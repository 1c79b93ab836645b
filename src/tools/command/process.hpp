#pragma once
// One child process: started by posix_spawn as the leader of its own process group, waited for
// through a pidfd, signalled by pidfd or by group. A child that nobody waited for is reaped in the
// background when its handle is dropped.
//
// A program name without a slash is looked up in the PATH the child gets, and that PATH always
// holds /usr/sbin and /sbin: after `su` without "-" an operator's PATH lacks them, and groupadd,
// usermod, sshd or visudo would not be found. They are appended, never put first, so whatever
// comes earlier on PATH (a fake of a test, a local wrapper) still wins.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"
#include "tools/command/runner.hpp"

namespace zerun_server::tools::command::process {

// The search path for a child whose PATH is `path` (none: PATH is unset, glibc's default
// "/bin:/usr/bin" applies): the same directories in the same order, then /usr/sbin and /sbin,
// each only when not there yet.
std::string command_search_path(std::optional<std::string_view> path);

struct SpawnFds {
    int stdin_fd = -1; // -1: inherit the process's standard input
    int stdout_fd = -1;
    int stderr_fd = -1;
};

class Child {
public:
    // Starts the program; throws the system's Error when it cannot be started.
    static Child spawn(const CommandOptions& options, const SpawnFds& fds);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child();

    pid_t pid() const noexcept;
    bool reaped() const noexcept;
    std::optional<ExitStatus> status() const noexcept;

    // Waits for the child's exit, at most `limit` when one is given; nothing when the limit passed
    // first. Throws the system's Error when waiting fails. A reaped child answers at once.
    Task<std::optional<ExitStatus>> wait(std::optional<std::chrono::milliseconds> limit);

    // Signals the child's process group; throws the system's Error on failure.
    void signal_group(int sig) const;
    // Signals the child itself (through its pidfd, so never a recycled pid); a reaped child gets
    // nothing.
    void signal_self(int sig) const;
    // Whether any member of the child's process group is still alive.
    bool group_alive() const noexcept;

private:
    struct Impl;
    explicit Child(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Ends a child whose time limit passed: SIGTERM to its group, the grace period, SIGKILL to the
// group and the child when needed. Failures are logged; none changes the outcome of the run.
Task<void> terminate_after_timeout(Child& child, const CommandRef& command, std::uint64_t timeout_secs);

} // namespace zerun_server::tools::command::process
