#!/usr/bin/env bash
# Installs what the build needs, builds zerun-server in release mode and runs it.
# Arguments are passed to the program (default: --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZERUN_TESTS=OFF -DZERUN_BENCHMARKS=OFF >/dev/null
ninja -C build/release zerun-server
if [ $# -eq 0 ]; then
    set -- --help
fi
exec build/release/zerun-server "$@"
