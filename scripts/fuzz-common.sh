# Sourced by scripts/test.sh and scripts/fuzz-long.sh: builds the libFuzzer targets and runs each
# on a copy of its seed corpus.

fuzz_build() {
    CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DZERUN_FUZZ=ON \
        -DZERUN_TESTS=OFF -DZERUN_BENCHMARKS=OFF >/dev/null
    ninja -C build/fuzz
}

# fuzz_run_all SEED ARG...: every target with -seed=SEED (a number, or "random" for a fresh one
# per target) and the further libFuzzer arguments. Crashing inputs go to $FUZZ_ARTIFACTS when it
# is set. Prints one line per target and fails when one failed.
fuzz_run_all() {
    local seed_spec=$1
    shift
    local failed=0 count=0 target name corpus work seed artifacts=()
    [ -n "${FUZZ_ARTIFACTS:-}" ] && artifacts=(-artifact_prefix="$FUZZ_ARTIFACTS/")
    for target in build/fuzz/fuzz/*_fuzz; do
        [ -x "$target" ] || continue
        name=$(basename "$target")
        corpus=fuzz/corpus/$name
        work=$(mktemp -d)
        [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
        seed=$seed_spec
        [ "$seed" = random ] && seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
        count=$((count + 1))
        if "$target" -seed="$seed" "$@" "${artifacts[@]}" "$work" >"$work.log" 2>&1; then
            echo "fuzz $name: ok (seed $seed)"
        else
            echo "fuzz $name: FAILED with seed $seed (again: $target -seed=$seed $* on fuzz/corpus/$name)"
            tail -40 "$work.log"
            failed=$((failed + 1))
        fi
        rm -rf "$work" "$work.log"
    done
    echo "fuzz: $((count - failed)) passed, $failed failed"
    [ "$failed" -eq 0 ]
}
