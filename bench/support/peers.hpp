#pragma once
// What the benchmarks that measure against standard tools share: a scratch directory of their own
// (removed afterwards) on the file system the program's data lives on, a run of a peer program
// with its output thrown away, and the process's peak resident memory.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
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

// Whether the flag is among the arguments; it is taken out, so Google Benchmark never sees it.
inline bool take_flag(int& argc, char** argv, const char* flag)
{
    bool found = false;
    int kept = 0;
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == flag)
            found = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return found;
}

// Where a benchmark's files go when they are to sit where /srv/zerun does: $TMPDIR when set,
// else the first of /var/tmp and /tmp on the same device as /srv, else /tmp.
inline std::string data_bench_base()
{
    if (const char* base = std::getenv("TMPDIR"); base && *base)
        return base;
    struct stat data {};
    if (::stat("/srv", &data) == 0) {
        for (const char* candidate : {"/var/tmp", "/tmp"}) {
            struct stat st {};
            if (::stat(candidate, &st) == 0 && st.st_dev == data.st_dev)
                return candidate;
        }
    }
    return "/tmp";
}

// "{type} at {mount point}" of the file system holding path.
inline std::string file_system_of(const std::string& path)
{
    std::ifstream mounts("/proc/self/mounts");
    std::string dev, dir, type, rest, best_dir, best_type;
    while (mounts >> dev >> dir >> type && std::getline(mounts, rest))
        if (path.rfind(dir, 0) == 0 && dir.size() >= best_dir.size()) {
            best_dir = dir;
            best_type = type;
        }
    return best_type + " at " + best_dir;
}

// The process's peak resident memory in MiB since the last reset_peak_rss.
inline double peak_rss_mib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

inline void reset_peak_rss()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

} // namespace bench_support
