#!/usr/bin/env bash
# Fuzzes every target longer than CI does, each with a fresh random seed, for use before a change
# is submitted. CI runs the same targets briefly with a fixed seed (scripts/test.sh), so its
# result can be reproduced; this run looks further. A failure prints its seed, and the crashing
# input is kept, so the run can be repeated exactly.
#
# Usage: scripts/fuzz-long.sh [SECONDS_PER_TARGET]   (default 300)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/zerun-ccache}
export CCACHE_BASEDIR=$PWD
export CCACHE_SLOPPINESS=time_macros
. scripts/fuzz-common.sh

fuzz_build
FUZZ_ARTIFACTS=$(mktemp -d /tmp/zerun-fuzz-XXXXXX)
export FUZZ_ARTIFACTS
if fuzz_run_all random -max_total_time="$seconds" -print_final_stats=1; then
    rmdir "$FUZZ_ARTIFACTS" 2>/dev/null || true
else
    echo "crashing inputs kept in $FUZZ_ARTIFACTS"
    exit 1
fi
