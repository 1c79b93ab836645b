#!/usr/bin/env bash
# Fuzzes every target longer than CI does, each with a fresh random seed, for use before a change
# is submitted. CI runs the same targets briefly with a fixed seed (scripts/test.sh), so its
# result can be reproduced; this run looks further. A failure prints the seed and keeps the
# crashing input, so it can be run again with the same seed.
#
# Usage: scripts/fuzz-long.sh [SECONDS_PER_TARGET]   (default 300)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/zerun-ccache}
export CCACHE_BASEDIR=$PWD
export CCACHE_SLOPPINESS=time_macros

CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DZERUN_FUZZ=ON \
    -DZERUN_TESTS=OFF -DZERUN_BENCHMARKS=OFF >/dev/null
ninja -C build/fuzz

artifacts=$(mktemp -d /tmp/zerun-fuzz-XXXXXX)
failed=0
count=0
for target in build/fuzz/fuzz/*_fuzz; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus=fuzz/corpus/$name
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
    seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
    count=$((count + 1))
    if "$target" -seed="$seed" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$artifacts/$name-" "$work" >"$work.log" 2>&1; then
        echo "fuzz $name: ok (seed $seed, ${seconds}s)"
    else
        echo "fuzz $name: FAILED with seed $seed; inputs kept in $artifacts"
        tail -40 "$work.log"
        failed=$((failed + 1))
    fi
    rm -rf "$work" "$work.log"
done
echo "fuzz: $((count - failed)) passed, $failed failed"
[ "$failed" -eq 0 ] && rmdir "$artifacts" 2>/dev/null
[ "$failed" -eq 0 ]
