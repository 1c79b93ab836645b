// A 100 MiB download from a TLS server on 127.0.0.1 into a file through download_file (the shared
// client's settings, a test CA in place of the system store; temporary file beside the target,
// rename into place) next to `curl -o` against the same server into the same directory.
// Target: within 1.2x of curl's time, and the process's peak resident memory growing by less than
// 8 MiB over the whole download (the body is streamed, never held): see the peak_rss_growth_MiB
// counter. The server is the tests' Python server, with a CA and certificate made here.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "error.hpp"
#include "support/loopback_https.hpp"
#include "manager/downloader/download.hpp"
#include "manager/downloader/url.hpp"
#include "runtime.hpp"
#include "tools/http.hpp"

namespace http = zerun_server::tools::http;
namespace dl = zerun_server::manager::downloader::download;

namespace {

constexpr std::uint64_t SIZE = 100u << 20;

long peak_rss_kib()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

zerun_bench::LoopbackHttps server;
std::string dir;
std::string url;


void BM_download_file_100MiB(benchmark::State& state)
{
    http::ClientSettings settings = http::shared_client_settings();
    settings.ca_file = dir + "/ca.pem";
    std::shared_ptr<const http::Client> client = http::Client::build(settings);
    boost::urls::url parsed = zerun_server::manager::downloader::validate_https_url(url);
    std::string target = dir + "/download.out";
    // Runtime and client are up; what grows from here is the download's own memory.
    long before = peak_rss_kib();
    for (auto _ : state) {
        try {
            zerun_server::runtime::block_on(
                dl::download_file(dl::prepare_get(client, parsed), target, std::string(dl::SEND_WITHOUT_LOGIN)));
        } catch (const zerun_server::Error& e) {
            state.SkipWithError(e.message().c_str());
            break;
        }
        if (std::filesystem::file_size(target) != SIZE)
            state.SkipWithError("short file");
    }
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIZE));
}

void BM_curl_command_100MiB(benchmark::State& state)
{
    zerun_bench::curl_command_benchmark(state, server, fmt::format("/bytes/{}", SIZE), static_cast<std::int64_t>(SIZE));
}

} // namespace

BENCHMARK(BM_download_file_100MiB)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(BM_curl_command_100MiB)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

int main(int argc, char** argv)
{
    return zerun_bench::run_with_server(argc, argv, server, [] {
        dir = server.dir();
        url = server.url(fmt::format("/bytes/{}", SIZE));
    });
}
