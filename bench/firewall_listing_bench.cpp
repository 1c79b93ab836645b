// `firewall show` and `firewall blocklist` on a BLOCKLIST chain of 100000 rules, against the
// listing tool alone (`iptables -w -n -L`). The program runs itself in a private network and
// mount namespace (unshare), builds the chain there with iptables-restore and puts a tmpfs over
// /srv for the temporary listing files, so the host's firewall and files are never touched.
// Needs root; without it the program says so and exits.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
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

extern char** environ;

namespace {

constexpr int RULES = 100000;
constexpr const char* INSIDE_ENV = "ZERUN_BENCH_HOST_NETNS";

std::string netns_inode()
{
    struct stat st {};
    return ::stat("/proc/self/ns/net", &st) == 0 ? std::to_string(st.st_ino) : "";
}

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
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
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

void BM_IptablesList(benchmark::State& state)
{
    for (auto _ : state)
        if (run({"iptables", "-w", "-n", "-L"}) != 0)
            state.SkipWithError("iptables -w -n -L failed");
}

void BM_FirewallShow(benchmark::State& state)
{
    namespace cfw = zerun_server::cli::firewall;
    for (auto _ : state)
        zerun_server::runtime::block_on(cfw::run_firewall_show(cfw::IpFamily::ipv4, devnull()));
}

void BM_FirewallBlocklist(benchmark::State& state)
{
    namespace cfw = zerun_server::cli::firewall;
    for (auto _ : state)
        zerun_server::runtime::block_on(cfw::run_firewall_blocklist(cfw::IpFamily::ipv4, devnull()));
}

BENCHMARK(BM_IptablesList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FirewallShow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FirewallBlocklist)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "firewall_listing_bench: needs root (private network namespace, iptables)\n");
        return 0;
    }
    const char* host = std::getenv(INSIDE_ENV);
    if (!host) {
        // Start again inside private namespaces.
        ::setenv(INSIDE_ENV, netns_inode().c_str(), 1);
        char self[4096];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            return 1;
        self[n] = 0;
        std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("--mount"), const_cast<char*>("--net"),
                                const_cast<char*>("--propagation"), const_cast<char*>("private"),
                                const_cast<char*>("--"), self};
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("unshare", args.data());
        std::perror("firewall_listing_bench: unshare");
        return 1;
    }
    if (netns_inode() == host) {
        std::fprintf(stderr, "firewall_listing_bench: still in the host's network namespace\n");
        return 1;
    }
    if (::mount("tmpfs", "/srv", "tmpfs", 0, "mode=0755") != 0) {
        std::perror("firewall_listing_bench: mount tmpfs on /srv");
        return 1;
    }
    if (!build_chain()) {
        std::fprintf(stderr, "firewall_listing_bench: building the chain failed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
