// The command runner against its peers:
//  - BM_RunnerTrue vs BM_BareSpawnTrue: running /bin/true through the runner should cost at most
//    1.3x a bare posix_spawn + wait loop.
//  - BM_RunnerCapture1GiB vs BM_CatToDevNull: capturing 1 GiB of child output should run at least
//    half as fast as `cat` of the same stream into /dev/null, with the process's peak memory
//    growing by less than 4 MiB (counter rss_growth_kib).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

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
