// A 50 MiB download from a TLS server on 127.0.0.1 into a file: the HTTPS client (with the
// shared client's settings, a test CA in place of the system store) next to `curl -o` against the
// same server. The server is the tests' Python server, with a CA and certificate made here.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "error.hpp"
#include "support/loopback_https.hpp"
#include "tools/http.hpp"

namespace http = zerun_server::tools::http;

namespace {

constexpr std::size_t SIZE = 50u << 20;

zerun_bench::LoopbackHttps server;
std::string dir;
std::string url;


void BM_client_download_50MiB(benchmark::State& state)
{
    http::ClientSettings settings = http::shared_client_settings();
    settings.ca_file = dir + "/ca.pem";
    auto client = http::Client::build(settings);
    std::string out = dir + "/client.out";
    for (auto _ : state) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::size_t total = 0;
        http::ResponseHandler sink{nullptr, [&](std::string_view chunk) {
                                       if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
                                           throw zerun_server::Error("short write");
                                       total += chunk.size();
                                   }};
        try {
            client->send({.url = url}, sink);
        } catch (const zerun_server::Error& e) {
            state.SkipWithError(e.message().c_str());
        }
        ::close(fd);
        if (total != SIZE)
            state.SkipWithError("short body");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIZE));
}

void BM_curl_command_50MiB(benchmark::State& state)
{
    zerun_bench::curl_command_benchmark(state, server, fmt::format("/bytes/{}", SIZE), static_cast<std::int64_t>(SIZE));
}

} // namespace

BENCHMARK(BM_client_download_50MiB)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(BM_curl_command_50MiB)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

int main(int argc, char** argv)
{
    return zerun_bench::run_with_server(argc, argv, server, [] {
        dir = server.dir();
        url = server.url(fmt::format("/bytes/{}", SIZE));
    });
}
