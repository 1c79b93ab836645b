#pragma once
// What the benchmarks that measure against standard tools share: a scratch directory of their own
// below $TMPDIR or /tmp (removed afterwards) and a run of a peer program with its output thrown
// away.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench_support {

class BenchDir {
public:
    // name: the directory's prefix, for example "zerun-trim-bench".
    explicit BenchDir(const std::string& name) : BenchDir(name, default_base()) {}
    // The same below the given directory.
    BenchDir(const std::string& name, const std::string& base)
    {
        std::string tmpl = base + "/" + name + ".XXXXXX";
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~BenchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    static std::string default_base()
    {
        const char* base = std::getenv("TMPDIR");
        return base && *base ? base : "/tmp";
    }
    std::string path_;
};

// Runs args (found on PATH) with standard output to /dev/null; it must exit with status 0.
inline void run_peer(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("spawn failed: " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed");
}

} // namespace bench_support
