#include "tools/command/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error.hpp"
#include "tools/sys.hpp"

extern char** environ;

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace zerun_server::tools::command::process {

namespace {

int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int sys_pidfd_send_signal(int pidfd, int sig)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Signalling pid 0 or -1 would reach our own group or every process of the machine.
void check_signal_target(pid_t pid)
{
    assert(pid > 1);
    if (pid <= 1)
        throw Error::os(ESRCH);
}

ExitStatus status_of(const siginfo_t& info)
{
    switch (info.si_code) {
    case CLD_EXITED:
        return ExitStatus::exited(info.si_status);
    case CLD_KILLED:
    case CLD_DUMPED:
        return ExitStatus::signaled(info.si_status);
    default:
        return ExitStatus{};
    }
}

std::vector<std::string> build_environment(const EnvPairs& extra)
{
    std::map<std::string, std::size_t> index;
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (index.count(name))
            continue;
        index[name] = env.size();
        env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : extra) {
        std::string entry = name + "=" + value;
        auto it = index.find(name);
        if (it != index.end()) {
            env[it->second] = std::move(entry);
        } else {
            index[name] = env.size();
            env.push_back(std::move(entry));
        }
    }
    return env;
}

bool path_has(std::string_view path, std::string_view dir)
{
    while (true) {
        std::size_t colon = path.find(':');
        std::string_view entry = path.substr(0, colon);
        while (entry.size() > 1 && entry.back() == '/')
            entry.remove_suffix(1);
        if (entry == dir)
            return true;
        if (colon == std::string_view::npos)
            return false;
        path.remove_prefix(colon + 1);
    }
}

// The program's file as execvp would find it along `path`: the first regular file we may
// execute; ENOENT, or EACCES when only files we may not execute were found.
std::string find_program(const std::string& program, std::string_view path)
{
    if (program.empty())
        throw Error::os(ENOENT);
    bool denied = false;
    while (true) {
        std::size_t colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0)
                return candidate;
            denied = true;
        }
        if (colon == std::string_view::npos)
            throw Error::os(denied ? EACCES : ENOENT);
        path.remove_prefix(colon + 1);
    }
}

// The signals this process ignores, as the kernel lists them (the SigIgn mask of its status
// file, bit n-1 for signal n): one read instead of a query per signal.
std::optional<std::uint64_t> ignored_mask_of_status()
{
    char buf[4096];
    std::size_t len = 0;
    try {
        const sys::UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
        len = sys::pread_full(fd.get(), buf, 0);
    } catch (const Error&) {
        return std::nullopt;
    }
    const std::string_view text(buf, len);
    constexpr std::string_view key = "\nSigIgn:\t";
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    const char* first = text.data() + at + key.size();
    const char* last = text.data() + text.size();
    std::uint64_t mask = 0;
    const auto [end, ec] = std::from_chars(first, last, mask, 16);
    if (ec != std::errc() || end - first != 16)
        return std::nullopt;
    return mask;
}

// The signals to set back to their default in a child. exec itself resets every caught signal;
// only ignored ones would pass on. Those are SIGPIPE (ignored by this process) and whatever this
// process inherited as ignored, found once: resetting all 64 would cost the child as many system
// calls on every run. The C library's own signals (between 32 and SIGRTMIN) are left to it.
const sigset_t& ignored_signals()
{
    static const sigset_t set = [] {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGPIPE);
        const std::optional<std::uint64_t> mask = ignored_mask_of_status();
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig == SIGKILL || sig == SIGSTOP || (sig >= 32 && sig < SIGRTMIN))
                continue;
            bool ignored = false;
            if (mask) {
                ignored = sig <= 64 && (*mask >> (sig - 1) & 1) != 0;
            } else {
                struct sigaction current {};
                ignored = ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
            }
            if (ignored)
                sigaddset(&s, sig);
        }
        return s;
    }();
    return set;
}

// Reaps a child that no run waits for any more.
asio::awaitable<void> reap_in_background(int pidfd)
{
    asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, pidfd);
    co_await sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
}

} // namespace

std::string command_search_path(std::optional<std::string_view> path)
{
    std::string out(path.value_or("/bin:/usr/bin"));
    for (std::string_view dir : {std::string_view("/usr/sbin"), std::string_view("/sbin")}) {
        if (!path_has(out, dir))
            out += (out.empty() ? "" : ":") + std::string(dir);
    }
    return out;
}

struct Child::Impl {
    pid_t pid = -1;
    int pidfd = -1;
    std::optional<ExitStatus> status;

    ~Impl()
    {
        if (pidfd < 0)
            return;
        if (status) {
            ::close(pidfd);
        } else {
            int fd = pidfd;
            runtime::spawn_detached(reap_in_background(fd), std::string(PROCESS_TARGET));
        }
    }

    // Reaps the child when it has exited; true when it has.
    bool try_reap()
    {
        if (status)
            return true;
        siginfo_t info{};
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) {
            // Asio makes the (shared) pidfd non-blocking, and then a running child gives EAGAIN.
            if (errno == EAGAIN)
                return false;
            throw Error::os(errno);
        }
        if (info.si_pid == 0)
            return false;
        status = status_of(info);
        return true;
    }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const noexcept { return impl_->pid; }
bool Child::reaped() const noexcept { return impl_->status.has_value(); }
std::optional<ExitStatus> Child::status() const noexcept { return impl_->status; }

Child Child::spawn(const CommandOptions& options, const SpawnFds& fds)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* t;
        ~Cleanup()
        {
            posix_spawn_file_actions_destroy(a);
            posix_spawnattr_destroy(t);
        }
    } cleanup{&actions, &attr};

    if (fds.stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, fds.stdin_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, fds.stdout_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fds.stderr_fd, 2);
    // No descriptor of ours (sockets of the service, other runs' pipes) reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (options.working_dir)
        posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());

    // The child leads a group of its own, with default signal dispositions (the process ignores
    // SIGPIPE, which exec would otherwise pass on) and an empty signal mask.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigdefault(&attr, &ignored_signals());
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& a : options.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The child's variables over the inherited ones: the process-wide table, then the call's
    // own, then the completed PATH. The environment is only rebuilt when one of them changes
    // something.
    const EnvPairs table = child_environment();
    std::optional<std::string_view> child_path;
    if (const char* inherited = ::getenv("PATH"))
        child_path = inherited;
    for (const EnvPairs* layer : {&table, options.env ? &*options.env : nullptr}) {
        if (layer == nullptr)
            continue;
        for (const auto& [name, value] : *layer)
            if (name == "PATH")
                child_path = value;
    }
    const std::string search_path = command_search_path(child_path);
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    char** env = environ;
    if (!table.empty() || options.env || search_path != child_path) {
        EnvPairs extra = table;
        if (options.env)
            extra.insert(extra.end(), options.env->begin(), options.env->end());
        extra.emplace_back("PATH", search_path);
        env_storage = build_environment(extra);
        for (auto& e : env_storage)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        env = envp.data();
    }
    const std::string file = options.program.find('/') == std::string::npos ? find_program(options.program, search_path)
                                                                              : options.program;

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), env);
    if (rc != 0)
        throw Error::os(rc);

    auto impl = std::make_unique<Impl>();
    impl->pid = pid;
    impl->pidfd = sys_pidfd_open(pid);
    if (impl->pidfd < 0) {
        // Without a pidfd we cannot wait safely; end the child at once.
        int err = errno;
        if (pid > 1)
            ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        impl->pid = -1;
        throw Error::os(err);
    }
    // pidfd_open gives its descriptor close-on-exec already.
    return Child(std::move(impl));
}

Task<std::optional<ExitStatus>> Child::wait(std::optional<std::chrono::milliseconds> limit)
{
    if (impl_->try_reap())
        co_return impl_->status;
    auto ex = co_await asio::this_coro::executor;
    int fd = ::fcntl(impl_->pidfd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
        throw Error::os(errno);
    asio::posix::stream_descriptor sd(ex, fd);
    auto exited = [&]() -> asio::awaitable<bool> {
        auto [ec] = co_await sd.async_wait(asio::posix::stream_descriptor::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
        if (ec)
            throw Error::os(ec.value());
        co_return true;
    };
    if (limit) {
        asio::steady_timer timer(ex);
        timer.expires_after(*limit);
        auto which = co_await (exited() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (which.index() == 1 && !impl_->try_reap())
            co_return std::nullopt;
    } else {
        co_await exited();
    }
    if (!impl_->try_reap()) {
        // Readable pidfd without an exit: should not happen; wait once more without a limit.
        co_await exited();
        if (!impl_->try_reap())
            throw Error::os(ECHILD);
    }
    co_return impl_->status;
}

void Child::signal_group(int sig) const
{
    check_signal_target(impl_->pid);
    if (::killpg(impl_->pid, sig) != 0)
        throw Error::os(errno);
}

void Child::signal_self(int sig) const
{
    if (impl_->status)
        return;
    if (sys_pidfd_send_signal(impl_->pidfd, sig) != 0 && errno != ESRCH)
        throw Error::os(errno);
}

bool Child::group_alive() const noexcept
{
    if (impl_->pid <= 1)
        return false;
    return ::killpg(impl_->pid, 0) == 0 || errno == EPERM;
}

namespace {

std::string kill_error_text(const Error& e)
{
    return e.os_error() ? errno_name_text(e.os_error()) : e.message();
}

} // namespace

Task<void> terminate_after_timeout(Child& child, const CommandRef& command, std::uint64_t timeout_secs)
{
    const std::string cmd = describe_command(command.program, command.args);
    ZLOG_WARN(RUNNER_TARGET, "Timeout reached after {}s. Terminating command: {}", timeout_secs, cmd);
    const auto grace = std::chrono::seconds(TERMINATION_GRACE_SECS);
    bool kill_child = true;

    if (!child.reaped()) {
        const auto grace_end = std::chrono::steady_clock::now() + grace;
        try {
            child.signal_group(SIGTERM);
            ZLOG_INFO(PROCESS_TARGET, "Sent termination signal to command process group {} after timeout", cmd);
        } catch (const Error& e) {
            ZLOG_ERROR(PROCESS_TARGET, "Failed to terminate command process group {} after timeout: {}", cmd,
                       kill_error_text(e));
        }
        std::optional<ExitStatus> exited;
        bool wait_failed = false;
        try {
            exited = co_await child.wait(grace);
        } catch (const Error& e) {
            wait_failed = true;
            ZLOG_ERROR(PROCESS_TARGET, "Failed to wait for command {} after termination: {}", cmd, e.message());
        }
        if (exited || wait_failed) {
            kill_child = false;
            // The leader went on SIGTERM; members of its group that ignore it would outlive the
            // run and hold its pipes, so they get SIGKILL once the grace period is over.
            if (exited) {
                while (child.group_alive() && std::chrono::steady_clock::now() < grace_end)
                    co_await runtime::sleep_for_ms(50);
                if (child.group_alive()) {
                    try {
                        child.signal_group(SIGKILL);
                        ZLOG_INFO(PROCESS_TARGET, "Sent kill signal to command process group {} after timeout", cmd);
                    } catch (const Error& e) {
                        ZLOG_ERROR(PROCESS_TARGET,
                                   "Failed to force terminate command process group {} after timeout: {}", cmd,
                                   kill_error_text(e));
                    }
                }
            }
        } else {
            try {
                child.signal_group(SIGKILL);
                ZLOG_INFO(PROCESS_TARGET, "Sent kill signal to command process group {} after timeout", cmd);
            } catch (const Error& e) {
                ZLOG_ERROR(PROCESS_TARGET, "Failed to force terminate command process group {} after timeout: {}",
                           cmd, kill_error_text(e));
            }
        }
    } else {
        ZLOG_WARN(PROCESS_TARGET, "Command pid unavailable after timeout for {}", cmd);
    }

    if (kill_child) {
        try {
            child.signal_self(SIGKILL);
            co_await child.wait(std::nullopt);
            ZLOG_INFO(PROCESS_TARGET, "Sent termination signal to command {} after timeout", cmd);
        } catch (const Error& e) {
            ZLOG_ERROR(PROCESS_TARGET, "Failed to terminate command {} after timeout: {}", cmd, kill_error_text(e));
        }
        try {
            co_await child.wait(std::nullopt);
        } catch (const Error& e) {
            ZLOG_ERROR(PROCESS_TARGET, "Failed to wait for command {} after sending kill: {}", cmd, e.message());
        }
    }
}

} // namespace zerun_server::tools::command::process
