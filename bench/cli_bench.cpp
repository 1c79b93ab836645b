// Start-up and trim cost of the executable, against their floors, in rounds that alternate the
// programs compared (counters are medians over the rounds):
//   - `zerun-server --version` against a program that does nothing but is linked with the same
//     libraries (start-up must do no work the command does not need), and for scale against one
//     linked with the C++ run-time alone and a hello world linked with the C library alone;
//   - a root `zerun-server trim` of a 200-line file against `tail -n` into a temporary file and
//     `mv` (target: at most 2 times).
// Run as root, the program re-runs itself inside the test sandbox, so the root trim's logger and
// configuration watch touch only the sandbox's private /var/log and /etc overlay.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/bench_support.hpp"

namespace {

using zerun_bench::median;
using zerun_bench::seconds_of;

void BM_VersionAgainstNoop(benchmark::State& state)
{
    std::vector<double> zerun, noop, bare, libc;
    for (auto _ : state) {
        double z = seconds_of({ZERUN_BINARY, "--version"});
        double n = seconds_of({ZERUN_NOOP_BINARY});
        double b = seconds_of({ZERUN_NOOP_BARE_BINARY});
        double h = seconds_of({ZERUN_HELLO_LIBC_BINARY});
        state.SetIterationTime(z);
        zerun.push_back(z);
        noop.push_back(n);
        bare.push_back(b);
        libc.push_back(h);
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < zerun.size(); ++i)
        ratios.push_back(zerun[i] / noop[i]);
    state.counters["noop_us"] = benchmark::Counter(median(noop) * 1e6);
    state.counters["ratio"] = benchmark::Counter(median(ratios));
    // Against a program with the C++ run-time alone, and a hello world with the C library alone:
    // what loading the libraries costs on top.
    state.counters["bare_us"] = benchmark::Counter(median(bare) * 1e6);
    state.counters["libc_hello_us"] = benchmark::Counter(median(libc) * 1e6);
    state.counters["ratio_libc_hello"] = benchmark::Counter(median(zerun) / median(libc));
    state.SetLabel(zerun_bench::machine_load());
}
BENCHMARK(BM_VersionAgainstNoop)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

const char* const TRIM_FILE = "/tmp/zerun-bench-trim.log";
const char* const TRIM_TEMP = "/tmp/zerun-bench-trim.log.tmp";

void write_small_log()
{
    std::ofstream f(TRIM_FILE, std::ios::trunc);
    for (int i = 0; i < 200; ++i)
        f << "2026-01-01 00:00:00 INFO line " << i << " of a small log file\n";
}

void BM_TrimAgainstTailAndMv(benchmark::State& state)
{
    std::vector<double> ratios, tails;
    int status = 0;
    for (auto _ : state) {
        write_small_log();
        double z = seconds_of({ZERUN_BINARY, "trim", "--file", TRIM_FILE, "--lines", "100"}, "/dev/null", &status);
        if (status != 0) {
            state.SkipWithError("zerun-server trim failed");
            break;
        }
        write_small_log();
        double t = seconds_of({"tail", "-n", "100", TRIM_FILE}, TRIM_TEMP) + seconds_of({"mv", TRIM_TEMP, TRIM_FILE});
        state.SetIterationTime(z);
        ratios.push_back(z / t);
        tails.push_back(t);
    }
    if (!ratios.empty()) {
        state.counters["tail_mv_us"] = benchmark::Counter(median(tails) * 1e6);
        state.counters["ratio"] = benchmark::Counter(median(ratios));
        state.SetLabel(zerun_bench::machine_load() + (median(ratios) <= 2.0 ? ", within 2x" : ", above 2x"));
    }
    std::remove(TRIM_FILE);
}
BENCHMARK(BM_TrimAgainstTailAndMv)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    const int status = zerun_bench::rerun_in_sandbox(argc, argv, "zerun-bench-sandbox");
    // Status 77: no sandbox on this machine; run here, where only non-root-safe work is done.
    if (status >= 0 && status != 77)
        return status;
    if (status == 77) {
        benchmark::Initialize(&argc, argv);
        benchmark::RegisterBenchmark("skipped_trim_needs_sandbox", [](benchmark::State& s) {
            for (auto _ : s) {
            }
        });
        benchmark::RunSpecifiedBenchmarks("BM_Version");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
