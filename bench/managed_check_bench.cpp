// Checking 100 managed files that are already up to date against the management server: 100
// update_remote_file calls in one process (two header requests each, 200 in all, the stored login
// sent with every one) next to one `curl` process fetching the same 200 addresses with the same
// login. Both run inside the test sandbox (private network namespace, overlays over /etc) against
// the fake management server on 127.0.0.1:443, reached under the build's management-server
// address with a test CA in the sandbox's trust store. The credential cache is on, as in an update
// run, and warmed before timing (one run pays the key derivation once, whatever its length); the
// connection pool is not, so the first iteration's handshake is counted.
//
// Target: connections reused (the handshakes_per_iteration counter far below requests_per_iteration)
// and the check no slower than the curl process. Needs root for the sandbox; skipped otherwise.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "manager/credentials.hpp"
#include "manager/downloader/url.hpp"
#include "manager/updater/remote.hpp"
#include "runtime.hpp"
#include "support/bench_support.hpp"
#include "support/manager_host.hpp"
#include "tests/support/fake_manager.hpp"
#include "tests/support/sandbox.hpp"

namespace fs = std::filesystem;
namespace creds = zerun_server::manager::credentials;
namespace downloader = zerun_server::manager::downloader;

namespace {

constexpr int FILES = 100;
const std::string USER = "operator";
const std::string PASSWORD = "bench password";
const std::string DIR = "/srv/zerun/bench";

std::unique_ptr<zerun_test::FakeManager> server;
std::vector<std::string> files;
std::string content;
std::string curl_config;

// A fresh log and counters, every file published as it is deployed.
void publish_all()
{
    server->reset();
    for (const std::string& f : files)
        server->publish("/Commands/" + fs::path(f).filename().string(), content);
}

// The server, the stored login and the files; false (with a message) when any of it failed.
bool prepare()
{
    const std::string pki = "/run/sandbox/pki";
    if (!zerun_bench::prepare_managed_host(pki))
        return false;
    server = std::make_unique<zerun_test::FakeManager>(pki + "/server.pem", pki + "/server.key");
    creds::set_credentials(creds::LEGACY_MANAGER, USER, PASSWORD);
    fs::create_directories(DIR);
    std::string config;
    content = zerun_test::managed_file("1.4.2", "0755", "/Commands/", std::string(2000, '#') + "\n");
    for (int i = 0; i < FILES; ++i) {
        std::string name = fmt::format("z_tool{:03}", i);
        std::ofstream(DIR + "/" + name, std::ios::binary) << content;
        files.push_back(DIR + "/" + name);
        // The same two requests of every file as the check sends.
        for (int k = 0; k < 2; ++k)
            config += fmt::format("url = \"{}/Commands/{}\"\noutput = \"/dev/null\"\n", downloader::MANAGER_BASE_URL, name);
    }
    curl_config = "/run/sandbox/curl.cfg";
    std::ofstream(curl_config) << config;
    return true;
}

// Requests and TLS handshakes the server saw over all iterations, and per iteration.
void report(benchmark::State& state)
{
    const double n = static_cast<double>(state.iterations());
    const double requests = static_cast<double>(server->requests().size());
    const double handshakes = server->handshakes();
    state.counters["requests"] = requests;
    state.counters["handshakes"] = handshakes;
    state.counters["requests_per_iteration"] = requests / n;
    state.counters["handshakes_per_iteration"] = handshakes / n;
}

zerun_server::runtime::Task<void> check_all()
{
    for (const std::string& f : files)
        co_await zerun_server::manager::updater::update_remote_file(f, true);
}

void BM_CheckUpToDateManagedFiles(benchmark::State& state)
{
    creds::CredentialCacheGuard cache;
    try {
        creds::legacy_manager_login(); // the one key derivation of a run
    } catch (const zerun_server::Error& e) {
        state.SkipWithError(e.message().c_str());
        return;
    }
    publish_all();
    for (auto _ : state) {
        try {
            zerun_server::runtime::block_on(check_all());
        } catch (const zerun_server::Error& e) {
            state.SkipWithError(e.message().c_str());
            return;
        }
    }
    report(state);
}

void BM_CurlSameAddresses(benchmark::State& state)
{
    const std::string cmd = fmt::format("curl -sS --fail -u '{}:{}' -K {}", USER, PASSWORD, curl_config);
    publish_all();
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    report(state);
}

// A fixed count, so the one reported run starts with an empty connection pool.
BENCHMARK(BM_CheckUpToDateManagedFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_CurlSameAddresses)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    const int status = zerun_bench::managed_host_main(argc, argv, "managed_check_bench", false, prepare);
    server.reset();
    return status;
}
