// The installed-state probes of the packages section against their peer:
//  - BM_ProbesAgainstShellLoop: every catalogue row kept on this host's release probed through
//    the section's own probe (one `dpkg-query -W -f=${Status} NAME` after another), against the
//    same dpkg-query calls made one after another from a shell loop, in alternating rounds;
//    `ratio` is the median over the rounds (target: at most 1.3).
//  - BM_SectionProbes and BM_ShellLoopProbes time each alone.
// dpkg-query only reads the package database, so this runs on the host as it is.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime.hpp"
#include "support/bench_support.hpp"
#include "system/setup/packages/section.hpp"

using namespace zerun_server::system::setup::packages;
using zerun_server::runtime::block_on;

namespace {

std::vector<PackageSpec> kept_rows()
{
    static const std::vector<PackageSpec> rows = offered_packages(block_on(detect_debian_version()));
    return rows;
}

std::vector<std::string> shell_loop()
{
    std::string names;
    for (const PackageSpec& spec : kept_rows())
        names += " " + std::string(spec.name);
    return {"/bin/sh", "-c",
            "for n in" + names + "; do dpkg-query -W -f='${Status}' \"$n\" >/dev/null 2>&1; done"};
}

double probe_round()
{
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(block_on(probe_installed(kept_rows())));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SectionProbes(benchmark::State& state)
{
    probe_round();
    for (auto _ : state)
        benchmark::DoNotOptimize(block_on(probe_installed(kept_rows())));
    state.counters["rows"] = static_cast<double>(kept_rows().size());
}
BENCHMARK(BM_SectionProbes)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ShellLoopProbes(benchmark::State& state)
{
    const std::vector<std::string> argv = shell_loop();
    for (auto _ : state)
        zerun_bench::spawn_wait(argv);
}
BENCHMARK(BM_ShellLoopProbes)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ProbesAgainstShellLoop(benchmark::State& state)
{
    const std::vector<std::string> argv = shell_loop();
    probe_round();
    std::vector<double> ratios, ours, peer;
    for (auto _ : state) {
        const double p = probe_round();
        const double s = zerun_bench::seconds_of(argv);
        state.SetIterationTime(p);
        ratios.push_back(p / s);
        ours.push_back(p);
        peer.push_back(s);
    }
    const double ratio = zerun_bench::median(ratios);
    state.counters["ratio"] = ratio;
    state.counters["probes_ms"] = zerun_bench::median(ours) * 1e3;
    state.counters["shell_ms"] = zerun_bench::median(peer) * 1e3;
    state.SetLabel((ratio <= 1.3 ? "within 1.3x, " : "above 1.3x, ") + zerun_bench::machine_load());
}
BENCHMARK(BM_ProbesAgainstShellLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

} // namespace

BENCHMARK_MAIN();
