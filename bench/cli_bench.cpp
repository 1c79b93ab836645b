// Start-up and trim cost of the executable, against their floors:
//   - `zerun-server --version` against a program that does nothing but is linked with the same
//     libraries (start-up must do no work the command does not need), and for scale against one
//     linked with the C++ run-time alone;
//   - a root `zerun-server trim` of a small file against `tail -n` into a temporary file and `mv`.
// Run as root, the program re-runs itself inside the test sandbox, so the root trim's logger and
// configuration watch touch only the sandbox's private /var/log and /etc overlay.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs the program with standard output sent to out_path (or /dev/null) and waits for it.
int spawn_wait(const std::vector<std::string>& argv, const char* out_path = "/dev/null")
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds_of(const std::vector<std::string>& argv, const char* out = "/dev/null", int* status = nullptr)
{
    auto t0 = std::chrono::steady_clock::now();
    int rc = spawn_wait(argv, out);
    auto t1 = std::chrono::steady_clock::now();
    if (status)
        *status = rc;
    return std::chrono::duration<double>(t1 - t0).count();
}

void BM_VersionAgainstNoop(benchmark::State& state)
{
    double zerun = 0, noop = 0, bare = 0;
    for (auto _ : state) {
        double z = seconds_of({ZERUN_BINARY, "--version"});
        double n = seconds_of({ZERUN_NOOP_BINARY});
        double b = seconds_of({ZERUN_NOOP_BARE_BINARY});
        state.SetIterationTime(z);
        zerun += z;
        noop += n;
        bare += b;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["noop_us"] = benchmark::Counter(noop * 1e6 / iterations);
    state.counters["ratio"] = benchmark::Counter(zerun / noop);
    // Against a program with the C++ run-time alone: what loading the libraries costs on top.
    state.counters["bare_us"] = benchmark::Counter(bare * 1e6 / iterations);
    state.counters["ratio_bare"] = benchmark::Counter(zerun / bare);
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
    double zerun = 0, tail = 0;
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
        zerun += z;
        tail += t;
    }
    if (state.iterations() > 0 && tail > 0) {
        state.counters["tail_mv_us"] = benchmark::Counter(tail * 1e6 / static_cast<double>(state.iterations()));
        state.counters["ratio"] = benchmark::Counter(zerun / tail);
    }
    std::remove(TRIM_FILE);
}
BENCHMARK(BM_TrimAgainstTailAndMv)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    if (geteuid() == 0 && std::getenv("ZERUN_SANDBOX") == nullptr) {
        char state_dir[] = "/tmp/zerun-bench-sandbox-XXXXXX";
        if (mkdtemp(state_dir) == nullptr)
            return 1;
        std::string script = std::string(ZERUN_SOURCE_DIR) + "/tests/support/sandbox.sh";
        std::string self = "/proc/self/exe";
        char buf[4096];
        ssize_t n = readlink(self.c_str(), buf, sizeof buf - 1);
        if (n > 0)
            self.assign(buf, static_cast<size_t>(n));
        std::vector<std::string> args = {script, "--state", state_dir, "--", "sh", "-c",
                                         "mkdir -p /etc/zerun && exec \"$0\" \"$@\"", self};
        for (int i = 1; i < argc; ++i)
            args.emplace_back(argv[i]);
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> cargs;
            for (auto& a : args)
                cargs.push_back(a.data());
            cargs.push_back(nullptr);
            execv(cargs[0], cargs.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        std::string cleanup = std::string("rm -rf ") + state_dir;
        (void)std::system(cleanup.c_str());
        // Status 77: no sandbox on this machine; run here, where only non-root-safe work is done.
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 77))
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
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
