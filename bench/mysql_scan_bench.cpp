// The MySQL access-log scan of a whole log (no cursor yet: the first scan after MySQL was set up,
// the largest a scan ever reads) against `LC_ALL=C grep -c -F 'Access denied' FILE` over the same
// file in page cache, in alternating rounds (counters are medians over the rounds). The scan's
// time includes its trim to 2000 lines and its record and cursor writes. Counters:
//   - ratio: scan time over grep's time (the target is at most 2);
//   - peer_ms, scan_ms: grep's time and the scan's;
//   - peak_rss_mib: the process's peak resident memory during the scan (target below 16 MiB);
//   - file_mib: the log's size.
//
// The default run uses a log of about 64 MiB so a casual run is quick; --scan_big makes it 1 GiB.
// The log is written anew for each round (the scan cuts it down), one log at a time, in a
// directory of the benchmark's own on the file system the program's data lives on ($TMPDIR when
// set, see bench_support::data_bench_base), and removed afterwards. The label names the file
// system.
//
// The trim's final cut gives the dropped blocks back, and that is the file system's work: on
// ext4 mounted with online discard the one ftruncate of a 1 GiB log takes 0.6 to 1 s, as long as
// the whole read; TMPDIR=/dev/shm shows the scan without the device.
//
// The log is a MySQL general log: every 50th line a failed login, the others queries.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "log.hpp"
#include "support/bench_support.hpp"
#include "support/peers.hpp"
#include "tools/analyser/mod.hpp"

namespace {

void generate(const std::string& path, std::uint64_t bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path);
    std::string block;
    block.reserve((1 << 20) + 256);
    auto flush = [&] {
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            throw std::runtime_error("short write");
        block.clear();
    };
    std::uint64_t written = 0;
    for (std::uint64_t i = 0; written < bytes; ++i) {
        std::size_t before = block.size();
        if (i % 50 == 7)
            fmt::format_to(std::back_inserter(block),
                           "2025-03-01T03:{:02}:{:02}.{:06}Z\t{:>6} Connect\tAccess denied for user 'root'@'10.0.{}.{}' "
                           "(using password: YES)\n",
                           i / 60 % 60, i % 60, i % 1000000, i % 99999, i % 256, i / 256 % 256);
        else
            fmt::format_to(std::back_inserter(block),
                           "2025-03-01T03:{:02}:{:02}.{:06}Z\t{:>6} Query\tSELECT id, name, value FROM settings "
                           "WHERE id = {} AND owner = 'app'\n",
                           i / 60 % 60, i % 60, i % 1000000, i % 99999, i);
        written += block.size() - before;
        if (block.size() >= (1 << 20))
            flush();
    }
    flush();
    // On disk before the scan, as a log written over days is: the scan's trim then frees clean
    // pages instead of waiting for the write-back of fresh ones.
    ::fsync(fd);
    ::close(fd);
}

void BM_MysqlScan(benchmark::State& state)
{
    const auto bytes = static_cast<std::uint64_t>(state.range(0)) << 20;
    bench_support::BenchDir dir("zerun-mysql-scan-bench", bench_support::data_bench_base());
    const std::string log = dir.path() + "/mysql.log";
    const std::string record = dir.path() + "/log/mysql.log";
    const std::string cursor = dir.path() + "/log/mysql.log.cursor";
    // Not /dev/null: GNU grep then stops at the first match, even with -c.
    const std::string count = dir.path() + "/count";
    // Records are not what is measured.
    zerun_server::log::clear_sink();

    std::vector<double> ratios, peers, scans;
    double scan_rss = 0, file_mib = 0;
    for (auto _ : state) {
        std::filesystem::remove(record);
        std::filesystem::remove(cursor);
        generate(log, bytes);
        file_mib = static_cast<double>(std::filesystem::file_size(log)) / (1 << 20);
        // Both sides read from page cache: warm it before either runs.
        bench_support::run_peer({"cat", log});

        int status = 0;
        const double peer_s =
            zerun_bench::seconds_of({"env", "LC_ALL=C", "grep", "-c", "-F", "Access denied", log}, count.c_str(), &status);
        if (status != 0)
            throw std::runtime_error("grep failed");

        bench_support::reset_peak_rss();
        auto t0 = std::chrono::steady_clock::now();
        zerun_server::tools::analyser::analyse_mysql_log_blocking(log, record, cursor);
        auto t1 = std::chrono::steady_clock::now();
        scan_rss = std::max(scan_rss, bench_support::peak_rss_mib());

        const double scan_s = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(scan_s);
        ratios.push_back(scan_s / peer_s);
        peers.push_back(peer_s);
        scans.push_back(scan_s);
    }
    std::filesystem::remove(log);
    state.counters["ratio"] = zerun_bench::median(ratios);
    state.counters["peer_ms"] = 1000.0 * zerun_bench::median(peers);
    state.counters["scan_ms"] = 1000.0 * zerun_bench::median(scans);
    state.counters["peak_rss_mib"] = scan_rss;
    state.counters["file_mib"] = file_mib;
    state.SetLabel(bench_support::file_system_of(dir.path()));
}

} // namespace

int main(int argc, char** argv)
{
    const bool big = bench_support::take_flag(argc, argv, "--scan_big");
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("BM_MysqlScan", BM_MysqlScan)
        ->Arg(big ? 1024 : 64)
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
