// trim_file against its peers on the same file in page cache, in alternating rounds (counters are
// medians over the rounds):
//   - ratio: trim time over `wc -l FILE` followed by `tail -n 100000 FILE > /dev/null`, peers
//     that only read (the target is at most 2); peer_ms: their time;
//   - ratio_writing_peer: trim time over `tail -n 100000 FILE > TMP && mv TMP FILE`, a peer that
//     writes the kept lines too; writing_peer_ms: its time;
//   - lock_ms, scan_ms, copy_ms, truncate_ms: where the trim's time goes (the lock and opening,
//     reading the whole file, moving the kept lines forward, cutting the file);
//   - peak_rss_mib: the process's peak resident memory during the trim (target below 16 MiB).
//
// The default run uses a 200000-line file (about 21 MiB) so a casual run is quick. Pass
// --trim_big for the 10-million-line file of about 1 GiB. Each file is generated in a temporary
// directory of the benchmark's own, on the file system the program's data lives on (/srv, where
// /srv/zerun is): $TMPDIR when set, else the first of /var/tmp and /tmp on the same device as
// /srv, else /tmp. The label names the file system.
//
// The trim reads the whole file once, like `wc -l`, but must also give the dropped blocks back:
// the final cut frees about 1 GiB. On a file system mounted with online discard that cut waits
// for the device; TMPDIR=/dev/shm shows the cost without the device.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/bench_support.hpp"
#include "support/peers.hpp"
#include "tools/files/trim.hpp"

namespace {

constexpr std::uint64_t KEEP = 100000;

using zerun_bench::median;

// Log-like lines of 100 to 115 bytes (about 107 on average), written in 1 MiB blocks.
void generate(const std::string& path, std::uint64_t lines)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path);
    std::string block;
    block.reserve((1 << 20) + 256);
    auto flush = [&] {
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            throw std::runtime_error("short write");
        block.clear();
    };
    for (std::uint64_t i = 0; i < lines; ++i) {
        std::size_t start = block.size();
        block += "2025-03-01T03:00:00.000000+00:00 host zerun-server[812]: INFO record ";
        block += std::to_string(i);
        std::size_t want = 100 + i % 16;
        while (block.size() - start < want - 1)
            block += 'x';
        block += '\n';
        if (block.size() >= (1 << 20))
            flush();
    }
    flush();
    ::close(fd);
}

void copy_file(const std::string& from, const std::string& to)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0)
        throw std::runtime_error("cannot copy " + from);
    struct stat st {};
    ::fstat(in, &st);
    off_t left = st.st_size;
    while (left > 0) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
        if (n <= 0)
            throw std::runtime_error("copy_file_range failed");
        left -= n;
    }
    ::close(in);
    ::close(out);
}

void BM_TrimFile(benchmark::State& state)
{
    const auto lines = static_cast<std::uint64_t>(state.range(0));
    bench_support::BenchDir dir("zerun-trim-bench", bench_support::data_bench_base());
    const std::string pristine = dir.path() + "/pristine.log";
    const std::string target = dir.path() + "/app.log";
    generate(pristine, lines);
    copy_file(pristine, target);

    const std::string tmp = dir.path() + "/app.log.tmp";
    std::vector<double> ratios, writing_ratios, peers, writing_peers;
    zerun_server::tools::files::trim::TrimPhases phases;
    double trim_rss = 0;
    for (auto _ : state) {
        copy_file(pristine, target);
        // Both sides read from page cache: warm the copy before either runs.
        bench_support::run_peer({"cat", target});

        auto p0 = std::chrono::steady_clock::now();
        bench_support::run_peer({"wc", "-l", target});
        bench_support::run_peer({"tail", "-n", std::to_string(KEEP), target});
        auto p1 = std::chrono::steady_clock::now();

        bench_support::reset_peak_rss();
        auto t0 = std::chrono::steady_clock::now();
        zerun_server::tools::files::trim::trim_file_blocking(target, KEEP, std::nullopt, &phases);
        auto t1 = std::chrono::steady_clock::now();
        trim_rss = std::max(trim_rss, bench_support::peak_rss_mib());

        copy_file(pristine, target);
        bench_support::run_peer({"cat", target});
        auto w0 = std::chrono::steady_clock::now();
        bench_support::run_peer({"sh", "-c", "tail -n " + std::to_string(KEEP) + " \"$0\" > \"$1\" && mv \"$1\" \"$0\"", target, tmp});
        auto w1 = std::chrono::steady_clock::now();

        const double trim_s = std::chrono::duration<double>(t1 - t0).count();
        const double peer_s = std::chrono::duration<double>(p1 - p0).count();
        const double writing_s = std::chrono::duration<double>(w1 - w0).count();
        state.SetIterationTime(trim_s);
        ratios.push_back(trim_s / peer_s);
        writing_ratios.push_back(trim_s / writing_s);
        peers.push_back(peer_s);
        writing_peers.push_back(writing_s);
    }
    const double n = static_cast<double>(state.iterations());
    auto ms = [&](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count() / n; };
    state.counters["ratio"] = median(ratios);
    state.counters["peer_ms"] = 1000.0 * median(peers);
    state.counters["ratio_writing_peer"] = median(writing_ratios);
    state.counters["writing_peer_ms"] = 1000.0 * median(writing_peers);
    state.counters["lock_ms"] = ms(phases.lock);
    state.counters["scan_ms"] = ms(phases.scan);
    state.counters["copy_ms"] = ms(phases.copy);
    state.counters["truncate_ms"] = ms(phases.truncate);
    state.counters["peak_rss_mib"] = trim_rss;
    state.counters["file_mib"] = static_cast<double>(std::filesystem::file_size(pristine)) / (1 << 20);
    state.SetLabel(bench_support::file_system_of(dir.path()));
}

} // namespace

int main(int argc, char** argv)
{
    const bool big = bench_support::take_flag(argc, argv, "--trim_big");
    benchmark::Initialize(&argc, argv);
    auto* bm = benchmark::RegisterBenchmark("BM_TrimFile", BM_TrimFile)
                   ->Arg(big ? 10000000 : 200000)
                   ->UseManualTime()
                   ->Unit(benchmark::kMillisecond);
    bm->Iterations(big ? 3 : 5);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
