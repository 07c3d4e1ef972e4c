#!/usr/bin/env bash
# Builds the fuzz preset (clang++, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each fuzz target for SECONDS (60 when
# not given), one after the other:
#   fuzz_renderers  every block renderer this processor runs against the scalar one
#   fuzz_driver     one whole run over files that fail, fall short and end on demand
# Each starts from the seeds in fuzz/corpus/<target> and from what earlier runs
# kept in build-fuzz/corpus/<target>, where it adds the inputs that reach new
# code. A finding stops the run with an error; the input that caused it is in
# build-fuzz/findings/, and `build-fuzz/fuzz/<target> <that file>` repeats it.
#
# Without clang++ this says so in one line and stops with status 0; under CI
# (CI set) it stops with an error instead.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
case $seconds in
'' | *[!0-9]*) echo "usage: bash fuzz/run.sh [SECONDS]" >&2; exit 2 ;;
esac

if ! command -v clang++ >/dev/null; then
    message="no clang++ (Debian packages clang and libclang-rt-14-dev, which holds libFuzzer)"
    if [ -n "${CI:-}" ]; then
        echo "Fuzzing cannot run: $message" >&2
        exit 1
    fi
    echo "Fuzzing skipped: $message"
    exit 0
fi

cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc 2>/dev/null || echo 2)"

mkdir -p build-fuzz/findings
for target in renderers driver; do
    corpus=build-fuzz/corpus/$target
    log=build-fuzz/fuzz_$target.log
    mkdir -p "$corpus"
    echo "fuzz_$target: $seconds s ..."
    if ! build-fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix=build-fuzz/findings/$target- "$corpus" fuzz/corpus/$target >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "fuzz_$target found a fault; its input is in build-fuzz/findings/ (the whole log: $log)" >&2
        exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
    # The corpus libFuzzer ended with ("corp: <inputs>/<size>"), seeds included.
    live=$(sed -n 's/.*DONE .* corp: \([0-9]*\)\/\([0-9]*[a-zA-Z]*\) .*/\1 inputs, \2/p' "$log")
    kept=$(find "$corpus" -type f | wc -l)
    echo "fuzz_$target: $runs runs in $time s, no finding; corpus $live ($kept files kept in $corpus)"
done
