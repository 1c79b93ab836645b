#!/usr/bin/env bash
# Installs what the build and the tests need, then builds and runs every test: the normal build,
# the same tests under AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzz target for a
# few seconds on its seed corpus with a fixed random seed, so a failure found here can be run
# again exactly (scripts/fuzz-long.sh fuzzes longer with fresh seeds). Tests that touch the host
# run inside a private namespace sandbox.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/zerun-ccache}
export CCACHE_BASEDIR=$PWD
export CCACHE_SLOPPINESS=time_macros

run_suite() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    ninja -C "$dir"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

echo "== tests"
run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== release build (what scripts/run.sh builds)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZERUN_TESTS=OFF -DZERUN_BENCHMARKS=OFF >/dev/null
ninja -C build/release zerun-server
build/release/zerun-server --version

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DZERUN_SANITIZE=ON -DZERUN_BENCHMARKS=OFF

echo "== fuzz targets"
. scripts/fuzz-common.sh
fuzz_build
# -runs bounds the work, not the clock, so the same seed explores the same inputs on a slow or
# loaded machine; -max_total_time only guards against a target that became slow.
fuzz_run_all "${FUZZ_SEED:-1}" -runs=20000 -max_total_time=60 -print_final_stats=0
