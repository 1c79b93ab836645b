// The firewall listing against the listing tools. Run as root, the program runs itself again
// inside the test sandbox (a private network and mount namespace, private /srv for the temporary
// listing files), so the host's firewall and files are never touched. Needs root; without it the
// program says so and exits.
//
// - BM_ShowProcessAgainstIptables: the whole `zerun-server firewall show` process on an empty
//   ruleset against `iptables -w -n -L` followed by `ip6tables -w -n -L` (the same two families
//   it lists), in alternating rounds; `ratio` is the median over the rounds (target: at most 1.5).
//   For scale, `sh -c` running the same two listings one after the other: what any program that
//   starts and runs them in sequence pays beyond the two tools (`ratio_sh_floor`, sh over the
//   tools; on a busy machine each process start and each wake-up waits for a processor).
// - BM_IptablesList, BM_FirewallShow, BM_FirewallBlocklist: the listing in this process on a
//   BLOCKLIST chain of 100000 rules (built with iptables-restore before the first of them), against
//   `iptables -w -n -L` alone.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/firewall.hpp"
#include "runtime.hpp"
#include "support/bench_support.hpp"

extern char** environ;

namespace {

constexpr int RULES = 100000;

int devnull()
{
    static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

// Runs argv with standard output to /dev/null and the given bytes on standard input.
int run(const std::vector<std::string>& argv, const std::string* input = nullptr)
{
    int in_pipe[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (input) {
        if (::pipe2(in_pipe, O_CLOEXEC) != 0)
            return -1;
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    }
    posix_spawn_file_actions_adddup2(&fa, devnull(), 1);
    std::vector<char*> args = zerun_bench::c_argv(argv);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (input) {
        ::close(in_pipe[0]);
        std::string_view rest = *input;
        while (rc == 0 && !rest.empty()) {
            ssize_t n = ::write(in_pipe[1], rest.data(), rest.size());
            if (n <= 0)
                break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(in_pipe[1]);
    }
    if (rc != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool build_chain()
{
    std::string script = "*filter\n:BLOCKLIST - [0:0]\n-A INPUT -m comment --comment Blocklist -j BLOCKLIST\n";
    script.reserve(static_cast<std::size_t>(RULES) * 40);
    for (int i = 0; i < RULES; ++i)
        script += fmt::format("-A BLOCKLIST -s 10.{}.{}.{} -j DROP\n", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    script += "-A BLOCKLIST -j RETURN\nCOMMIT\n";
    return run({"iptables-restore", "-w"}, &script) == 0;
}

// The chain of RULES rules, built once before the first benchmark that lists it.
bool chain_ready()
{
    static const bool built = build_chain();
    return built;
}

void BM_ShowProcessAgainstIptables(benchmark::State& state)
{
    using zerun_bench::seconds_of;
    std::vector<double> ratios, zerun, tools, sh, sh_ratios;
    int status = 0;
    for (auto _ : state) {
        const double z = seconds_of({ZERUN_BINARY, "firewall", "show"}, "/dev/null", &status);
        if (status != 0) {
            state.SkipWithError("zerun-server firewall show failed");
            return;
        }
        const double t =
            seconds_of({"iptables", "-w", "-n", "-L"}) + seconds_of({"ip6tables", "-w", "-n", "-L"});
        const double shell = seconds_of({"sh", "-c", "iptables -w -n -L; ip6tables -w -n -L"});
        state.SetIterationTime(z);
        sh.push_back(shell);
        sh_ratios.push_back(shell / t);
        ratios.push_back(z / t);
        zerun.push_back(z);
        tools.push_back(t);
    }
    const double ratio = zerun_bench::median(ratios);
    state.counters["zerun_us"] = zerun_bench::median(zerun) * 1e6;
    state.counters["iptables_ip6tables_us"] = zerun_bench::median(tools) * 1e6;
    state.counters["ratio"] = ratio;
    state.counters["sh_us"] = zerun_bench::median(sh) * 1e6;
    state.counters["ratio_sh_floor"] = zerun_bench::median(sh_ratios);
    state.SetLabel(zerun_bench::machine_load() + (ratio <= 1.5 ? ", within the target of 1.5x" : ", above the target of 1.5x"));
}

void BM_IptablesList(benchmark::State& state)
{
    if (!chain_ready()) {
        state.SkipWithError("building the chain failed");
        return;
    }
    for (auto _ : state)
        if (run({"iptables", "-w", "-n", "-L"}) != 0)
            state.SkipWithError("iptables -w -n -L failed");
}

void BM_FirewallShow(benchmark::State& state)
{
    namespace cfw = zerun_server::cli::firewall;
    if (!chain_ready()) {
        state.SkipWithError("building the chain failed");
        return;
    }
    for (auto _ : state)
        zerun_server::runtime::block_on(cfw::run_firewall_show(cfw::IpFamily::ipv4, devnull()));
}

void BM_FirewallBlocklist(benchmark::State& state)
{
    namespace cfw = zerun_server::cli::firewall;
    if (!chain_ready()) {
        state.SkipWithError("building the chain failed");
        return;
    }
    for (auto _ : state)
        zerun_server::runtime::block_on(cfw::run_firewall_blocklist(cfw::IpFamily::ipv4, devnull()));
}

// First, while the ruleset is still empty.
BENCHMARK(BM_ShowProcessAgainstIptables)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_IptablesList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FirewallShow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FirewallBlocklist)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    if (const int status = zerun_bench::enter_sandbox(argc, argv, "firewall_listing_bench"); status >= 0)
        return status;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
