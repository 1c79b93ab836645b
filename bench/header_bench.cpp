// Reading the headers of 1000 managed files of 1 MiB each, against `head -q -c 16384` over the
// same files from one process. Counters:
//   - ratio: header time over head's time (the target is at most 1.5);
//   - bytes_per_file: what the header readers read per file, from the thread's read counter (the
//     target is at most 16384, whatever the file's size);
//   - peer_ms: head's time.
//
// Two kinds of file: "script", a shell script with its header in the first lines (the version is
// found, one read), and "no_line_ends", 1 MiB without a line feed (the reader gives up at its limit
// with "Header exceeds maximum size"). Both sides read from page cache: a warming run of head
// comes first. The files' first 64 KiB are written, the rest is a hole, so the set costs little
// disk; neither side reads past 16 KiB. They live in a directory below $TMPDIR or /tmp, deleted
// afterwards.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "error.hpp"
#include "manager/metadata.hpp"
#include "support/peers.hpp"

namespace {

constexpr int FILES = 1000;
constexpr off_t FILE_SIZE = 1 << 20;
constexpr std::size_t WRITTEN = 64 * 1024;

std::string script_start()
{
    std::string s = "#!/bin/bash\n#\n# Nightly maintenance of the site\n#\n#Version: 2.14.3\n#Path: /Commands/\n"
                    "# Power: 0750\n#\n";
    for (int i = 0; s.size() < WRITTEN; ++i)
        s += "echo \"step " + std::to_string(i) + " of the maintenance run\" >> /var/log/site.log\n";
    return s.substr(0, WRITTEN);
}

void make_file(const std::string& path, const std::string& start)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, start.data(), start.size()) != static_cast<ssize_t>(start.size()) ||
        ::ftruncate(fd, FILE_SIZE) != 0)
        throw std::runtime_error("cannot create " + path);
    ::close(fd);
}

std::uint64_t thread_rchar()
{
    std::ifstream io("/proc/thread-self/io", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(io)), std::istreambuf_iterator<char>());
    std::istringstream fields(text);
    std::string key;
    std::uint64_t value = 0;
    while (fields >> key >> value) {
        if (key == "rchar:")
            return value; // reads before this one
    }
    return 0;
}

void BM_ReadHeaders(benchmark::State& state, bool script)
{
    bench_support::BenchDir dir("zerun-header-bench");
    std::string start = script ? script_start() : std::string(WRITTEN, 'x');
    std::vector<std::string> paths;
    std::vector<std::string> head = {"head", "-q", "-c", "16384"};
    for (int i = 0; i < FILES; ++i) {
        paths.push_back(dir.path() + "/z_tool_" + std::to_string(i));
        make_file(paths.back(), start);
        head.push_back(paths.back());
    }
    bench_support::run_peer(head);

    double ours = 0, peer = 0;
    std::uint64_t read_bytes = 0;
    int failures = 0;
    for (auto _ : state) {
        auto p0 = std::chrono::steady_clock::now();
        bench_support::run_peer(head);
        auto p1 = std::chrono::steady_clock::now();

        std::uint64_t r0 = thread_rchar();
        auto t0 = std::chrono::steady_clock::now();
        for (const auto& p : paths) {
            try {
                benchmark::DoNotOptimize(zerun_server::manager::metadata::read_local_version(p));
            } catch (const zerun_server::Error&) {
                ++failures;
            }
        }
        auto t1 = std::chrono::steady_clock::now();
        // Measured once more after the loop, so the counter's own first read is not counted.
        std::uint64_t r1 = thread_rchar();
        read_bytes += r1 - r0 - (thread_rchar() - r1);

        double t = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(t);
        ours += t;
        peer += std::chrono::duration<double>(p1 - p0).count();
    }
    auto iterations = static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / peer;
    state.counters["peer_ms"] = 1000.0 * peer / iterations;
    state.counters["bytes_per_file"] = static_cast<double>(read_bytes) / iterations / FILES;
    state.counters["failed_per_run"] = failures / iterations;
}

} // namespace

BENCHMARK_CAPTURE(BM_ReadHeaders, script, true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadHeaders, no_line_ends, false)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
