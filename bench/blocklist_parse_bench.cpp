// Parsing one full-size blocklist body (BLOCKLIST_MAX_BYTES) as it arrives in 16 KiB chunks:
// line splitting, the UTF-8 check, address parsing and normalisation. Target: under 100 ms.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "system/firewall/blocklist/download.hpp"

using namespace zerun_server::system::firewall::blocklist::download;

namespace {

// Measures the blocklist body parser on generated lists, one per address family. Each generator
// appends random lines, from a fixed seed so that runs compare, until the next would pass the size
// limit. The benchmarks hand the text to a shared loop that gives each iteration a new parser,
// feeds it in order and then finishes it for the entry list.
std::string fmt_hex(unsigned v)
{
    static const char* hex = "0123456789abcdef";
    std::string out;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned d = (v >> shift) & 15;
        // Leading zeros are dropped but the last digit is kept: 0x00a0 gives "a0" and 0 gives "0".
        if (d || started || shift == 0) {
            out += hex[d];
            started = true;
        }
    }
    return out;
}

std::string ipv4_body()
{
    std::mt19937 rng(42);
    std::string body;
    body.reserve(BLOCKLIST_MAX_BYTES);
    body += "# aggregated IPv4 blocklist\n";
    for (;;) {
        unsigned a = rng();
        // The first octet stays within 1 to 223: a top byte of 223 wraps to 1.
        std::string line = std::to_string(1 + (a >> 24) % 223) + "." + std::to_string((a >> 16) & 255) + "." +
                           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
        // About a quarter of the lines get a prefix, /16 to /31, usually with host bits left set.
        if (rng() % 4 == 0)
            line += "/" + std::to_string(16 + rng() % 16);
        line += "\n";
        if (body.size() + line.size() > BLOCKLIST_MAX_BYTES)
            break;
        body += line;
    }
    return body;
}

std::string ipv6_body()
{
    std::mt19937 rng(7);
    std::string body;
    body.reserve(BLOCKLIST_MAX_BYTES);
    const char* hex = "0123456789abcdef";
    for (;;) {
        std::string line = "2a0";
        line += hex[rng() % 16];
        for (int g = 0; g < 3; ++g) {
            line += ':';
            unsigned v = rng() & 0xFFFF;
            line += fmt_hex(v);
        }
        // Four groups fill 64 bits and the prefix is 32 to 64, so "::" covers only host bits.
        line += "::/" + std::to_string(32 + rng() % 33) + "\n";
        if (body.size() + line.size() > BLOCKLIST_MAX_BYTES)
            break;
        body += line;
    }
    return body;
}

void parse(benchmark::State& state, const std::string& body)
{
    std::size_t entries = 0;
    for (auto _ : state) {
        BlocklistBodyParser parser;
        parser.expect_bytes(body.size()); // as for a declared Content-Length
        // substr shortens the last chunk to what is left.
        for (std::size_t i = 0; i < body.size(); i += 16384)
            parser.feed(std::string_view(body).substr(i, 16384));
        auto list = parser.finish();
        entries = list.size();
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ParseIpv4List5MiB(benchmark::State& state)
{
    // Static, so repeated calls by the library reuse one body, built before the timed loop starts.
    static const std::string body = ipv4_body();
    parse(state, body);
}
BENCHMARK(BM_ParseIpv4List5MiB)->Unit(benchmark::kMillisecond);

void BM_ParseIpv6List5MiB(benchmark::State& state)
{
    static const std::string body = ipv6_body();
    parse(state, body);
}
BENCHMARK(BM_ParseIpv6List5MiB)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
