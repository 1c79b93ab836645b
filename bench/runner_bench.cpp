// The command runner against its peers:
//  - BM_RunnerTrueAgainstBareSpawn: /bin/true through the runner against a bare posix_spawn +
//    wait, in alternating rounds of 50 runs each; `ratio` is the median over 10 rounds (target: at
//    most 1.3). BM_BareSpawnTrue and BM_RunnerTrue time each alone.
//  - BM_RunnerCapture1GiB vs BM_CatToDevNull: capturing 1 GiB of child output should run at least
//    half as fast as `cat` of the same stream into /dev/null, with the process's peak memory
//    growing by less than 4 MiB (counter rss_growth_kib).
#include <benchmark/benchmark.h>

#include <spawn.h>

#include <chrono>
#include <vector>
#include <sys/resource.h>
#include <sys/wait.h>

#include "support/bench_support.hpp"
#include "tools/command/runner.hpp"

extern char** environ;

using namespace zerun_server::tools::command;
using zerun_server::runtime::block_on;

namespace {

long max_rss_kib()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void spawn_and_wait(const char* const* argv)
{
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        throw std::runtime_error("spawn failed");
    int status;
    waitpid(pid, &status, 0);
}

void BM_BareSpawnTrue(benchmark::State& state)
{
    // The runtime's threads exist in the compared runs too, so start it here as well.
    block_on(run_command("/bin/true", {}, 10));
    const char* argv[] = {"/bin/true", nullptr};
    for (auto _ : state)
        spawn_and_wait(argv);
}
BENCHMARK(BM_BareSpawnTrue)->UseRealTime();

// The runs are awaited from a task on the runtime, as the program's own callers do.
zerun_server::runtime::Task<void> run_true_loop(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<std::string> args;
        benchmark::DoNotOptimize(co_await run_command("/bin/true", std::move(args), 10));
    }
}

void BM_RunnerTrue(benchmark::State& state)
{
    block_on(run_true_loop(state));
}
BENCHMARK(BM_RunnerTrue)->UseRealTime();

zerun_server::runtime::Task<double> runner_round(int runs)
{
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
        std::vector<std::string> args;
        benchmark::DoNotOptimize(co_await run_command("/bin/true", std::move(args), 10));
    }
    co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_RunnerTrueAgainstBareSpawn(benchmark::State& state)
{
    constexpr int RUNS = 50;
    const char* argv[] = {"/bin/true", nullptr};
    block_on(run_command("/bin/true", {}, 10));
    std::vector<double> ratios, runner, bare;
    for (auto _ : state) {
        const double r = block_on(runner_round(RUNS));
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < RUNS; ++i)
            spawn_and_wait(argv);
        const double b = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(r / RUNS);
        ratios.push_back(r / b);
        runner.push_back(r / RUNS);
        bare.push_back(b / RUNS);
    }
    const double ratio = zerun_bench::median(ratios);
    state.counters["ratio"] = ratio;
    state.counters["runner_us"] = zerun_bench::median(runner) * 1e6;
    state.counters["bare_us"] = zerun_bench::median(bare) * 1e6;
    state.SetLabel(ratio <= 1.3 ? "within 1.3x" : "above 1.3x");
}
BENCHMARK(BM_RunnerTrueAgainstBareSpawn)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

const char* kGiB = "head -c 1073741824 /dev/zero";

void BM_CatToDevNull(benchmark::State& state)
{
    std::string script = std::string(kGiB) + " | cat > /dev/null";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    for (auto _ : state)
        spawn_and_wait(argv);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1LL << 30));
}
BENCHMARK(BM_CatToDevNull)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RunnerCapture1GiB(benchmark::State& state)
{
    block_on(run_command("/bin/true", {}, 10)); // runtime and threads up before the baseline
    long before = max_rss_kib();
    for (auto _ : state)
        benchmark::DoNotOptimize(block_on(run_command("sh", {"-c", kGiB}, 600)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1LL << 30));
    state.counters["rss_growth_kib"] = static_cast<double>(max_rss_kib() - before);
}
BENCHMARK(BM_RunnerCapture1GiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
