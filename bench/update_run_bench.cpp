// The whole program update run with 100 managed commands in /usr/bin that are all current: the
// stored login is read through the credential cache, so a run derives the key exactly twice (its
// user name and its password, once each) however many files it checks, and the requests share
// pooled connections. Runs inside the test sandbox with /usr as an overlay (the 100 files are
// written there only after /usr/bin was seen to be overlayfs), against the fake management server
// on 127.0.0.1:443 under the build's management-server address with a test CA as trust store.
//
// Target: key_derivations_per_run exactly 2 (any other count ends the benchmark with an error),
// handshakes_per_run far below requests_per_run. Needs root for the sandbox; skipped otherwise.
#include <benchmark/benchmark.h>

#include <sys/statfs.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "error.hpp"
#include "manager/credentials.hpp"
#include "manager/updater/orchestration.hpp"
#include "runtime.hpp"
#include "support/bench_support.hpp"
#include "support/manager_host.hpp"
#include "tests/support/fake_manager.hpp"
#include "tools/encryption.hpp"

namespace fs = std::filesystem;
namespace creds = zerun_server::manager::credentials;

namespace {

constexpr int FILES = 100;
constexpr long OVERLAYFS_MAGIC = 0x794c7630;

std::unique_ptr<zerun_test::FakeManager> server;
std::string content;

// A fresh request log and counters, every command published as it is installed.
void publish_all()
{
    server->reset();
    for (int i = 0; i < FILES; ++i)
        server->publish(fmt::format("/Commands/z_tool{:03}", i), content);
}

// The host of a run with nothing to do but check: 100 current commands, no other managed file,
// no firewall persistence (the save is skipped with a warning), no MySQL log.
bool prepare()
{
    const std::string pki = "/run/sandbox/pki";
    if (!zerun_bench::prepare_managed_host(pki))
        return false;
    struct statfs st {};
    if (::statfs("/usr/bin", &st) != 0 || static_cast<long>(st.f_type) != OVERLAYFS_MAGIC) {
        fmt::print(stderr, "/usr/bin is not the sandbox's overlay; nothing written\n");
        return false;
    }
    server = std::make_unique<zerun_test::FakeManager>(pki + "/server.pem", pki + "/server.key");
    creds::set_credentials(creds::LEGACY_MANAGER, "operator", "bench password");
    for (const char* dir : {"/usr/bin/", "/usr/sbin/"})
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with("z_"))
                fs::remove_all(e.path());
    for (const char* p : {"/srv/zerun", "/etc/check_mk", "/usr/bin/ack_log", "/var/log/mysql", "/etc/zerun/zerun.cfg",
                          "/etc/iptables"})
        fs::remove_all(p);
    fs::create_directories("/srv/zerun/scripts");
    content = zerun_test::managed_file("1.4.2", "0755", "/Commands/", std::string(2000, '#') + "\n");
    for (int i = 0; i < FILES; ++i) {
        const std::string name = fmt::format("z_tool{:03}", i);
        const std::string path = "/usr/bin/" + name;
        std::ofstream(path, std::ios::binary) << content;
        fs::permissions(path, fs::perms(0755));
    }
    return true;
}

void BM_UpdateRunAllCurrent(benchmark::State& state)
{
    publish_all();
    std::uint64_t derivations = 0;
    for (auto _ : state) {
        const std::uint64_t before = zerun_server::tools::encryption::key_derivation_count();
        try {
            zerun_server::runtime::block_on(zerun_server::manager::updater::run_update(true));
        } catch (const zerun_server::Error& e) {
            state.SkipWithError(e.message().c_str());
            return;
        }
        const std::uint64_t run = zerun_server::tools::encryption::key_derivation_count() - before;
        if (run != 2) {
            state.SkipWithError(fmt::format("a run derived the key {} times instead of 2", run).c_str());
            return;
        }
        derivations += run;
    }
    const double n = static_cast<double>(state.iterations());
    const double requests = static_cast<double>(server->requests().size());
    const double handshakes = server->handshakes();
    state.counters["key_derivations_per_run"] = static_cast<double>(derivations) / n;
    state.counters["requests_per_run"] = requests / n;
    state.counters["handshakes_per_run"] = handshakes / n;
    state.counters["handshakes"] = handshakes;
}

// A fixed count, so the reported runs start with an empty connection pool.
BENCHMARK(BM_UpdateRunAllCurrent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    const int status = zerun_bench::managed_host_main(argc, argv, "update_run_bench", true, prepare);
    server.reset();
    return status;
}
