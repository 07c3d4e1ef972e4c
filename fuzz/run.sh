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
# Then the renderers of 32-bit ARM, POWER and IBM Z, side by side, for
# SECONDS more: there is no libFuzzer for them here, so the fuzz-armhf,
# fuzz-ppc64el and fuzz-s390x presets build fuzz_renderers with a main of our
# own (fuzz/standalone_main.cpp: random changes to the seeds, with no coverage
# to guide them) and UndefinedBehaviorSanitizer, and it runs under qemu-user,
# on an emulated processor with the vector renderer's instructions (NEON,
# POWER8's VSX, the z13 vector facility). On 32-bit ARM AddressSanitizer
# checks it too; under qemu for POWER and IBM Z it cannot map its shadow
# memory, and the fuzz target ends the input where a page that cannot be
# read begins. The seeds are those of fuzz_renderers, the corpus libFuzzer
# kept included. A finding stops the run with an error; its input is in
# build-fuzz-<arch>/findings/, and the command that repeats it is printed.
#
# Without clang++, or a cross compiler or qemu, this says in one line what it
# leaves out and goes on; under CI (CI set) it stops with an error instead.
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

# An emulated architecture's run, in the background: it prints its outcome
# into build-fuzz-<arch>/outcome, "ok <line>" or what failed.
emulated() { # architecture, GNU triplet, qemu, processor, vector renderer
    local arch=$1 triplet=$2 qemu=$3 cpu=$4 renderer=$5
    local sysroot=/usr/$triplet build=build-fuzz-$arch
    local program=$build/fuzz/fuzz_renderers_standalone log=$build/fuzz_renderers.log
    local seeds=(fuzz/corpus/renderers)
    [ -d build-fuzz/corpus/renderers ] && seeds+=(build-fuzz/corpus/renderers)
    mkdir -p "$build/findings"
    rm -f "$build/outcome"
    echo "fuzz_renderers on $arch ($cpu under $qemu): $seconds s ..."
    (
        # LeakSanitizer cannot run under qemu-user. qemu-arm gives a 32-bit
        # program all of 4 GiB, where AddressSanitizer knows only the 3 GiB
        # below a 32-bit kernel: a quarantine of 16 MiB keeps its heap below
        # that. Either sanitizer ends a finding by abort, so the input is
        # written out first.
        export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:quarantine_size_mb=16
        export UBSAN_OPTIONS=abort_on_error=1:print_stacktrace=1
        export QEMU_CPU=$cpu
        # A run that outlives its time twice over (a sanitizer that hangs) fails too.
        if ! timeout --kill-after=10 $((2 * seconds + 60)) "$qemu" -L "$sysroot" "$program" -max_total_time="$seconds" \
            -artifact_prefix="$build/findings/renderers-" "${seeds[@]}" >"$log" 2>&1; then
            echo "fuzz_renderers found a fault on $arch; its input is in $build/findings/ (the whole log: $log)," \
                "and with the options above \`QEMU_CPU=$cpu $qemu -L $sysroot $program <that file>\` repeats it" \
                >"$build/outcome"
        # The vector renderer must have been among those compared.
        elif ! grep -q "^fuzz_renderers: each of scalar $renderer against" "$log"; then
            echo "fuzz_renderers on $arch did not compare the $renderer renderer (the whole log: $log)" >"$build/outcome"
        else
            echo "ok fuzz_renderers on $arch:" \
                "$(sed -n 's/^standalone fuzzing: \(.* runs in .* s\), no finding$/\1/p' "$log"), no finding" \
                "($(sed -n 's/^standalone fuzzing: \(seed [0-9]*\),.*/\1/p' "$log"), ${#seeds[@]} seed folders)" \
                >"$build/outcome"
        fi
    ) &
}

# The architectures that run under qemu-user: build each, then run them side
# by side.
emulation() {
    local targets=() target arch triplet qemu cpu renderer failed=0
    for target in "armhf arm-linux-gnueabihf qemu-arm cortex-a15 neon32" \
        "ppc64el powerpc64le-linux-gnu qemu-ppc64le power8 vsx" \
        "s390x s390x-linux-gnu qemu-s390x max zvector"; do
        read -r arch triplet qemu cpu renderer <<<"$target"
        if ! command -v "$triplet-g++" >/dev/null || [ ! -d "/usr/$triplet/include" ]; then
            missing "$arch" "no $triplet-g++ (Debian packages g++-$triplet, libc6-dev-$arch-cross)"
            continue
        fi
        if ! command -v "$qemu" >/dev/null; then
            missing "$arch" "no $qemu (Debian package qemu-user)"
            continue
        fi
        cmake --preset "fuzz-$arch"
        cmake --build --preset "fuzz-$arch" -j "$(nproc 2>/dev/null || echo 2)"
        targets+=("$target")
    done
    for target in ${targets[@]+"${targets[@]}"}; do
        read -r arch triplet qemu cpu renderer <<<"$target"
        emulated "$arch" "$triplet" "$qemu" "$cpu" "$renderer"
    done
    wait
    for target in ${targets[@]+"${targets[@]}"}; do
        read -r arch _ <<<"$target"
        local outcome
        outcome=$(cat "build-fuzz-$arch/outcome" 2>/dev/null || echo "fuzz_renderers on $arch left no outcome")
        if [ "${outcome#ok }" != "$outcome" ]; then
            echo "${outcome#ok }"
        else
            tail -n 40 "build-fuzz-$arch/fuzz_renderers.log" >&2
            echo "$outcome" >&2
            failed=1
        fi
    done
    [ "$failed" = 0 ] || exit 1
}

native
emulation
