/*
 * Runs commands in the sandbox by spawning a helper script with a state directory and collecting
 * the exit status and both output streams. A Sandbox owns that directory, where fakes, their
 * recorded calls and other files are exchanged with the inside, so fakes have to be added before
 * the script that uses them runs. For two-part tests, the outer half launches this same executable
 * inside through a shell command carrying environment variables, and the inner half checks these
 * and its network namespace before doing any work.
 */
#include "support/sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace zerun_test {

namespace fs = std::filesystem;

namespace {

std::string sandbox_script() { return std::string(ZERUN_TEST_SOURCE_DIR) + "/support/sandbox.sh"; }

// Runs argv with stdin from /dev/null, capturing both streams (read together, so neither fills).
SandboxRun run_argv(const std::vector<std::string>& argv)
{
    // Close-on-exec keeps the original pipe ends out of the spawned program; the duplicates made
    // on descriptors 1 and 2 do not inherit the flag and stay open.
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    // The pointers borrow the strings in argv, which must stay unchanged until the spawn returns.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to drop its write ends, or the reads below would never see end of file and
    // the loop would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("spawn failed: " + argv[0]);
    }
    SandboxRun r;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writers are gone and which holds no data may report only POLLHUP, so
            // that must lead to a read too; the read then returns 0 and retires the pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the finished stream drops out while the
                // other is still read.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // Reached only once both streams have ended, so a background process that inherited them
    // delays the return even after the direct child exits.
    int status = 0;
    waitpid(pid, &status, 0);
    // Follows the shell's convention: exit 3 gives 3, death by signal 9 gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

} // namespace

Sandbox::Sandbox(bool overlay_usr) : overlay_usr_(overlay_usr)
{
    char tmpl[] = "/tmp/zerun-sandbox-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    state_ = tmpl;
    fs::create_directories(state_ + "/bin");
    fs::create_directories(state_ + "/calls");
}

Sandbox::~Sandbox()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(state_, ec);
}

std::optional<std::string> Sandbox::unavailable_reason()
{
    // The static makes the probe run once per process; later calls return the same answer. It
    // starts a real sandbox with a throwaway state directory and checks that the binary is
    // executable in there.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (geteuid() != 0)
            return "the sandbox needs root (mount and network namespaces, overlayfs)";
        char tmpl[] = "/tmp/zerun-sandbox-probe-XXXXXX";
        if (!mkdtemp(tmpl))
            return "cannot create a temporary directory";
        SandboxRun r = run_argv({sandbox_script(), "--state", tmpl, "--keep", ZERUN_TEST_SOURCE_DIR, "--keep",
                                 ZERUN_TEST_BINARY_DIR, "--", "test", "-x", ZERUN_BINARY});
        std::error_code ec;
        fs::remove_all(tmpl, ec);
        if (r.status == 0)
            return std::nullopt;
        return "no sandbox on this machine: " + r.err;
    }();
    return reason;
}

void Sandbox::add_fake(const std::string& name, const std::string& script)
{
    // The inner block closes the stream first, so the script is flushed and no longer open for
    // writing when it becomes executable.
    std::string path = state_ + "/bin/" + name;
    {
        std::ofstream f(path, std::ios::trunc);
        f << script;
    }
    chmod(path.c_str(), 0755);
}

void Sandbox::add_recording_fake(const std::string& name, const std::string& output, int status)
{
    // The output sits in a file that the fake prints with cat, so quotes or dollar signs in it
    // need no shell escaping. With output "ok" and status 3, calling the fake with a b appends the
    // line "a b", prints ok and exits 3.
    std::string out_file = state_ + "/calls/" + name + ".out";
    {
        std::ofstream f(out_file, std::ios::trunc);
        f << output;
    }
    add_fake(name, "#!/bin/bash\n"
                   "echo \"$*\" >> /run/sandbox/calls/" + name + "\n"
                   "cat /run/sandbox/calls/" + name + ".out\n"
                   "exit " + std::to_string(status) + "\n");
}

std::string Sandbox::calls(const std::string& name) const
{
    std::ifstream f(state_ + "/calls/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void Sandbox::write_state_file(const std::string& relative, const std::string& content) const
{
    fs::path p = fs::path(state_) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::trunc | std::ios::binary);
    f << content;
}

std::vector<std::string> Sandbox::argv_for(const std::string& script, std::optional<int> uid) const
{
    // Options for the sandbox script go before "--" and the command after it. The test's script
    // stays one argument, so it needs no extra quoting.
    std::vector<std::string> argv = {sandbox_script(), "--state", state_};
    if (uid) {
        argv.push_back("--user");
        argv.push_back(std::to_string(*uid));
    }
    if (overlay_usr_)
        argv.push_back("--usr");
    // The trees the tests run from stay visible, wherever the clone is.
    argv.insert(argv.end(), {"--keep", ZERUN_TEST_SOURCE_DIR, "--keep", ZERUN_TEST_BINARY_DIR});
    argv.insert(argv.end(), {"--", "bash", "-c", script});
    return argv;
}

SandboxRun Sandbox::run(const std::string& script, std::optional<int> uid) const
{
    return run_argv(argv_for(script, uid));
}

pid_t Sandbox::start(const std::string& script, const std::string& output) const
{
    const std::vector<std::string> argv = argv_for(script, std::nullopt);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in order: descriptor 1 must be the output file before 2 is copied from it.
    // Both then share one file offset, so the streams do not overwrite each other.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        throw std::runtime_error("spawn failed: " + argv[0]);
    return pid;
}

std::string zerun_binary() { return ZERUN_BINARY; }

SandboxRun run_host(const std::string& script) { return run_argv({"bash", "-c", script}); }

namespace {

std::string netns_inode(const char* path)
{
    // Processes in the same network namespace see the same inode here, which makes the number
    // usable as an identity. An empty string means it could not be read.
    struct stat st {};
    if (::stat(path, &st) != 0)
        return "";
    return std::to_string(st.st_ino);
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

} // namespace

std::string inner_command(const std::string& filter, const std::string& wrapper)
{
    // The inode is read now, in the outer process, so the inner half can compare its own with it.
    // The single quotes keep the shell from expanding a * in the filter; filter and executable
    // path must not contain a single quote themselves.
    std::string cmd = "ZERUN_INNER=1 ZERUN_HOST_NETNS=" + netns_inode("/proc/self/ns/net") + " ";
    if (!wrapper.empty())
        cmd += wrapper + " ";
    return cmd + "'" + self_exe() + "' --gtest_also_run_disabled_tests --gtest_color=no --gtest_filter='" + filter +
           "'";
}

namespace {

// Why this process is no inner half, or nothing when it is one.
std::optional<std::string> not_inner_reason()
{
    // inner_command sets ZERUN_INNER and ZERUN_HOST_NETNS but not ZERUN_SANDBOX, so its command
    // alone does not make a process an inner half.
    const char* inner = std::getenv("ZERUN_INNER");
    const char* sandbox = std::getenv("ZERUN_SANDBOX");
    const char* host = std::getenv("ZERUN_HOST_NETNS");
    if (!inner || !sandbox || !host)
        return "this test only runs inside the sandbox, started by its outer test";
    const std::string self = netns_inode("/proc/self/ns/net");
    // An unreadable namespace is refused as well, since it cannot be shown to differ from the
    // host's.
    if (self.empty() || self == host)
        return "still in the host's network namespace";
    // The sandbox has a pid namespace of its own, so its /proc/1 is its own first process: the
    // network namespace of the host's init comes from the sandbox script.
    const char* host_init = std::getenv("ZERUN_HOST_INIT_NETNS");
    const std::string init = host_init != nullptr ? std::string(host_init) : netns_inode("/proc/1/ns/net");
    // When init's namespace cannot be determined this check is passed over, leaving the comparison
    // above to decide.
    if (!init.empty() && self == init)
        return "in the network namespace of the host's PID 1";
    return std::nullopt;
}

} // namespace

bool is_inner() { return !not_inner_reason(); }

void require_inner()
{
    // FAIL returns from this function only, so the calling test must look at HasFatalFailure
    // before going on, as ZERUN_SANDBOX_TEST does.
    if (auto reason = not_inner_reason())
        FAIL() << *reason;
}

void run_inner_test(const std::string& suite, const std::string& name, const InnerOptions& options)
{
    Sandbox box(options.overlay_usr);
    // Suite Net and name Up give the filter Net.DISABLED_InSandbox_Up.
    SandboxRun r = box.run(inner_command(suite + ".DISABLED_InSandbox_" + name), options.uid);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Exit status 0 is not enough: gtest also returns it when the test was skipped, so the summary
    // must report one passed test.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

} // namespace zerun_test
