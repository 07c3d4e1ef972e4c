#!/usr/bin/env bash
# The processor-level suite: the native x86-64 programs of build/ under
# qemu-x86_64's models of older processors, one without SSSE3 (qemu64), two
# with SSSE3 but no AVX2 (Penryn, and SandyBridge, whose AVX must not be taken
# for AVX2) and one with AVX2 (Haswell), side by side. On each it checks
# which block renderer the chooser takes, then runs the end-to-end table and
# the random inputs at every buffer edge against the whole programs, so a
# program that used an instruction its processor lacks would die there with
# SIGILL and fail. The programs and test programs are those of build/, so run
# tests/run.sh (which calls this) or build them first.
#
# When qemu-x86_64 is missing this says so in one line and stops with status 0;
# under CI (CI set) it stops with an error instead.
set -euo pipefail
suite="Processor-level suite"
source "$(dirname "$0")/foreign_suite.sh"

[ "$(uname -m)" = x86_64 ] || missing "the programs of build/ are not x86-64 ones on $(uname -m)"
command -v qemu-x86_64 >/dev/null || missing "no qemu-x86_64 (Debian package qemu-user)"

require_native_tests
chooser=build/tests/chosen_renderer
if [ ! -x "$chooser" ]; then
    echo "$suite: $chooser is missing; build the native tests first (bash tests/run.sh)" >&2
    exit 1
fi

# qemu-x86_64 with the model in QEMU_CPU, its warnings about features it does
# not emulate left out of standard error.
export QV_LAUNCHER=$root/tests/qemu_x86_64.sh
export QV_QUARLIN=$root/build/quarlin QV_VARNOCK=$root/build/varnock

# Each model, the renderer the chooser must take there, and every one it supports.
levels=(
    "qemu64|scalar|scalar"
    "Penryn|ssse3|scalar ssse3"
    "SandyBridge|ssse3|scalar ssse3"
    "Haswell|avx2|scalar ssse3 avx2"
)
# One model: the chooser's choice, then the end-to-end table and the random
# inputs at every buffer edge on it.
on_model() { # model, renderer chosen, renderers supported
    local model=$1 chosen=$2 supported=$3 expected got
    export QEMU_CPU=$model
    expected=$(printf '%s\n%s' "$chosen" "$supported")
    got=$("$QV_LAUNCHER" "$chooser")
    if [ "$got" != "$expected" ]; then
        echo "$suite: on $model the chooser took \"${got%%$'\n'*}\" of \"${got#*$'\n'}\";" \
             "expected \"$chosen\" of \"$supported\"" >&2
        return 1
    fi
    echo "$suite: $model takes the $chosen renderer ($supported supported)"
    run_test_program "end-to-end-$model" "$e2e"
    run_test_program "property-$model" "$property"
}

# The models side by side, each one's output shown once all have ended.
outputs=$(mktemp -d)
at_exit "rm -rf '$outputs'"
pids=()
for level in "${levels[@]}"; do
    IFS='|' read -r model chosen supported <<<"$level"
    on_model "$model" "$chosen" "$supported" >"$outputs/$model" 2>&1 &
    pids+=($!)
done
failed=0
for ((i = 0; i < ${#levels[@]}; i++)); do
    wait "${pids[$i]}" || failed=1
    cat "$outputs/${levels[$i]%%|*}"
done
[ "$failed" -eq 0 ]
