// One Argon2id key derivation as the encryption does it, next to Debian's argon2 command with
// the same parameters (id, 3 passes, 2^16 KiB, 1 lane, 32 bytes) on the same password and salt.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/encryption.hpp"

namespace enc = zerun_server::tools::encryption;

static void BM_derive_key(benchmark::State& state)
{
    for (auto _ : state) {
        enc::Key key;
        enc::derive_key("abc", "0123456789abcdef", key);
        benchmark::DoNotOptimize(key.bytes().data());
    }
}
BENCHMARK(BM_derive_key)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The whole command, process start included, as a user of the peer would pay it.
static void BM_argon2_command(benchmark::State& state)
{
    for (auto _ : state) {
        int rc = std::system("printf abc | argon2 0123456789abcdef -id -t 3 -m 16 -p 1 -l 32 -r >/dev/null");
        if (rc != 0) {
            state.SkipWithError("argon2 command failed (package argon2 installed?)");
            break;
        }
    }
}
BENCHMARK(BM_argon2_command)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

BENCHMARK_MAIN();
