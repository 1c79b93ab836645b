#pragma once
// What the benchmarks that run whole programs share: running a program and timing it, running
// themselves inside the test sandbox when they run the root binary, and the median of rounds
// that alternate between a subject and its peer (so a load that comes and goes on a shared
// machine falls on both alike).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace zerun_bench {

// The argument vector as execve wants it (the strings stay owned by argv).
inline std::vector<char*> c_argv(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// Runs the program (looked up on PATH) with standard input from /dev/null, standard output to
// out_path and standard error to /dev/null; gives its exit status, -1 when it could not start or
// ended by a signal.
inline int spawn_wait(const std::vector<std::string>& argv, const char* out_path = "/dev/null")
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args = c_argv(argv);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Seconds the program took from start to reaped exit.
inline double seconds_of(const std::vector<std::string>& argv, const char* out = "/dev/null", int* status = nullptr)
{
    auto t0 = std::chrono::steady_clock::now();
    int rc = spawn_wait(argv, out);
    auto t1 = std::chrono::steady_clock::now();
    if (status)
        *status = rc;
    return std::chrono::duration<double>(t1 - t0).count();
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double percentile(std::vector<double>& sorted_in_place, double p)
{
    if (sorted_in_place.empty())
        return 0;
    std::sort(sorted_in_place.begin(), sorted_in_place.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted_in_place.size() - 1) + 0.5);
    return sorted_in_place[std::min(i, sorted_in_place.size() - 1)];
}

// The load of the machine when a benchmark starts: the one-minute load average and the number
// of processors, so a figure can be read against what else was running.
inline std::string machine_load()
{
    std::ifstream f("/proc/loadavg");
    std::string one;
    f >> one;
    return "load " + one + " on " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cpus";
}

inline std::string self_path()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("/proc/self/exe");
}

// Run as root outside the sandbox, runs this program again inside tests/support/sandbox.sh (a
// private mount and network namespace with overlays over /etc and /var and private /run, /srv,
// /tmp and /var/log, so the root binary touches nothing of the host) and gives its exit status;
// gives -1 when the caller is to go on here (already inside, or not root). Status 77 means this
// machine gives no sandbox. With overlay_usr, /usr is an overlay too.
inline int rerun_in_sandbox(int argc, char** argv, const std::string& state_prefix, bool overlay_usr = false)
{
    if (geteuid() != 0 || std::getenv("ZERUN_SANDBOX") != nullptr)
        return -1;
    std::string tmpl = "/tmp/" + state_prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        return 1;
    std::string script = std::string(ZERUN_SOURCE_DIR) + "/tests/support/sandbox.sh";
    std::vector<std::string> args = {script, "--state", tmpl};
    if (overlay_usr)
        args.emplace_back("--usr");
    for (const char* a : {"--", "sh", "-c", "mkdir -p /etc/zerun && exec \"$0\" \"$@\""})
        args.emplace_back(a);
    args.push_back(self_path());
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    // The inside tells its own network namespace from this one by it.
    char netns[64] = {};
    const ssize_t len = readlink("/proc/self/ns/net", netns, sizeof netns - 1);
    pid_t pid = fork();
    if (pid == 0) {
        if (len > 0)
            setenv("ZERUN_BENCH_OUTER_NETNS", netns, 1);
        std::vector<char*> cargs;
        for (auto& a : args)
            cargs.push_back(a.data());
        cargs.push_back(nullptr);
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string cleanup = "rm -rf " + tmpl;
    (void)std::system(cleanup.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The start of a benchmark that runs the root binary: without root it says so; run as root
// outside the sandbox it runs itself again inside and gives that run's status. Gives -1 when the
// caller is to go on (inside the sandbox), else the status to end with.
inline int enter_sandbox(int argc, char** argv, const char* name, bool overlay_usr = false)
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "%s: needs root (it runs the root binary, inside the test sandbox)\n", name);
        return 0;
    }
    const int status = rerun_in_sandbox(argc, argv, std::string("zerun-") + name, overlay_usr);
    if (status == 77) {
        std::fprintf(stderr, "%s: this machine gives no sandbox\n", name);
        return 0;
    }
    return status;
}

} // namespace zerun_bench
