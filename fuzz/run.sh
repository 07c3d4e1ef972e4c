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
# Then the renderers of 32-bit ARM, for SECONDS more: there is no libFuzzer
# for armhf here, so the fuzz-armhf preset builds fuzz_renderers with a main
# of our own (fuzz/standalone_main.cpp: random changes to the seeds, with no
# coverage to guide them) and AddressSanitizer and UndefinedBehaviorSanitizer,
# and it runs under qemu-arm, on an emulated processor with NEON. Its seeds are
# those of fuzz_renderers, the corpus libFuzzer kept included. A finding stops
# the run with an error; its input is in build-fuzz-armhf/findings/, and the
# command that repeats it is printed.
#
# Without clang++, or the armhf cross compiler or qemu-arm, this says in one
# line what it leaves out and goes on; under CI (CI set) it stops with an error
# instead.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
case $seconds in
'' | *[!0-9]*) echo "usage: bash fuzz/run.sh [SECONDS]" >&2; exit 2 ;;
esac

# A tool is missing: say what is left out, or under CI fail.
missing() { # what is left out, why
    if [ -n "${CI:-}" ]; then
        echo "Fuzzing cannot run $1: $2" >&2
        exit 1
    fi
    echo "Fuzzing skipped ($1): $2"
}

native() {
    if ! command -v clang++ >/dev/null; then
        missing "the libFuzzer targets" "no clang++ (Debian packages clang and libclang-rt-14-dev, which holds libFuzzer)"
        return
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
}

armhf() {
    local sysroot=/usr/arm-linux-gnueabihf
    if ! command -v arm-linux-gnueabihf-g++ >/dev/null || [ ! -d "$sysroot/include" ]; then
        missing "32-bit ARM" "no arm-linux-gnueabihf-g++ (Debian packages g++-arm-linux-gnueabihf, libc6-dev-armhf-cross)"
        return
    fi
    if ! command -v qemu-arm >/dev/null; then
        missing "32-bit ARM" "no qemu-arm (Debian package qemu-user)"
        return
    fi

    cmake --preset fuzz-armhf
    cmake --build --preset fuzz-armhf -j "$(nproc 2>/dev/null || echo 2)"

    # LeakSanitizer cannot run under qemu-user. qemu-arm gives a 32-bit program
    # all of 4 GiB, where AddressSanitizer knows only the 3 GiB below a 32-bit
    # kernel: a quarantine of 16 MiB keeps its heap below that. Either sanitizer
    # ends a finding by abort, so the input is written out first.
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:quarantine_size_mb=16
    export UBSAN_OPTIONS=abort_on_error=1:print_stacktrace=1
    export QEMU_CPU=cortex-a15
    local program=build-fuzz-armhf/fuzz/fuzz_renderers_standalone log=build-fuzz-armhf/fuzz_renderers.log
    local seeds=(fuzz/corpus/renderers)
    [ -d build-fuzz/corpus/renderers ] && seeds+=(build-fuzz/corpus/renderers)
    mkdir -p build-fuzz-armhf/findings
    echo "fuzz_renderers on 32-bit ARM ($QEMU_CPU under qemu-arm): $seconds s ..."
    # A run that outlives its time twice over (a sanitizer that hangs) fails too.
    if ! timeout --kill-after=10 $((2 * seconds + 60)) qemu-arm -L "$sysroot" "$program" -max_total_time="$seconds" \
        -artifact_prefix=build-fuzz-armhf/findings/renderers- "${seeds[@]}" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "fuzz_renderers found a fault on 32-bit ARM; its input is in build-fuzz-armhf/findings/ (the whole" \
            "log: $log), and with the options above" \
            "\`QEMU_CPU=$QEMU_CPU qemu-arm -L $sysroot $program <that file>\` repeats it" >&2
        exit 1
    fi
    # The NEON renderer must have been among those compared.
    if ! grep -q '^fuzz_renderers: each of scalar neon32 against' "$log"; then
        cat "$log" >&2
        echo "fuzz_renderers on 32-bit ARM did not compare the neon32 renderer" >&2
        exit 1
    fi
    echo "fuzz_renderers on 32-bit ARM: $(sed -n 's/^standalone fuzzing: \(.* runs in .* s\), no finding$/\1/p' "$log")," \
        "no finding ($(sed -n 's/^standalone fuzzing: \(seed [0-9]*\),.*/\1/p' "$log"), ${#seeds[@]} seed folders)"
}

native
armhf
