#!/usr/bin/env bash
# The hot loop of every block renderer through core models, for processors
# this machine cannot time (and as a second opinion on those it can).
#
#   bash bench/loop_model.sh
#
# Each renderer is compiled to assembly as the release build compiles it: the
# same compiler and flags, through the build's own rule for assembly (the
# release preset with g++ for x86-64, the aarch64 preset with
# aarch64-linux-gnu-g++ for ARM64). The hot loop of each function is cut from
# that assembly, without any marker in the sources: it is the one loop of the
# function that is a single block, a label and straight code up to the branch
# back to it. llvm-mca-19 then runs it on each core model, and the script
# prints one line per loop and model,
#
#   MODEL RENDERER BASE CYCLES_PER_BYTE
#
# cycles per input byte being the model's cycles per pass of the loop divided
# by the bytes one pass converts. Then the ratio of each vector renderer to the
# scalar one on the same model, and the target for the NEON decimal loop; it
# exits with status 1 when that is missed.
#
# These are model estimates: the model sees the loop's instructions only, its
# loads always hit the first-level cache, and it ignores memory and store
# bandwidth, the caches, the front end (fetch, decode, branch prediction) and
# everything outside the loop (the scalar tail, the system calls).
#
# Needs cmake, make, g++, aarch64-linux-gnu-g++ with the ARM64 C library and
# llvm-mca-19 (Debian packages cmake, make, g++, g++-aarch64-linux-gnu,
# libc6-dev-arm64-cross and llvm-19); it installs nothing itself. QV_LOOP_MODEL_KEEP=DIR keeps the assembly and the cut loops
# in DIR.
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
iterations=1000

missing=()
for tool in cmake:cmake make:make g++:g++ aarch64-linux-gnu-g++:g++-aarch64-linux-gnu llvm-mca-19:llvm-19; do
    command -v "${tool%%:*}" >/dev/null || missing+=("${tool%%:*} (Debian package ${tool#*:})")
done
[ -d /usr/aarch64-linux-gnu/include ] || missing+=("the ARM64 C library (Debian package libc6-dev-arm64-cross)")
if [ "${#missing[@]}" -gt 0 ]; then
    printf 'loop_model.sh: missing %s\n' "${missing[@]}" >&2
    exit 1
fi

if [ -n "${QV_LOOP_MODEL_KEEP:-}" ]; then
    work=$QV_LOOP_MODEL_KEEP
    mkdir -p "$work"
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi

# The loops: architecture, renderer, base, source file, the function's
# symbol (a pattern of its mangled name), input bytes per pass, core models.
x86_models="haswell skylake znver3 icelake-server"
arm_models="neoverse-n1 neoverse-v1 neoverse-n2 cortex-a72"
loops=(
    "x86-64 scalar decimal scalar renderILNS_4BaseE0E 1 $x86_models"
    "x86-64 scalar hexadecimal scalar renderILNS_4BaseE1E 1 $x86_models"
    "x86-64 ssse3 decimal ssse3 14render_decimalE 16 $x86_models"
    "x86-64 ssse3 hexadecimal ssse3 18render_hexadecimalE 16 $x86_models"
    "x86-64 avx2 decimal avx2 14render_decimalE 32 $x86_models"
    "x86-64 avx2 hexadecimal avx2 18render_hexadecimalE 32 $x86_models"
    "x86-64 avx512 decimal avx512 14render_decimalE 64 icelake-server"
    "x86-64 avx512 hexadecimal avx512 18render_hexadecimalE 64 icelake-server"
    "arm64 scalar decimal scalar renderILNS_4BaseE0E 1 $arm_models"
    "arm64 scalar hexadecimal scalar renderILNS_4BaseE1E 1 $arm_models"
    "arm64 neon decimal neon 14render_decimalE 16 $arm_models"
    "arm64 neon hexadecimal neon 18render_hexadecimalE 16 $arm_models"
)

# The release build's rule for each source's assembly (the Makefile
# generator's "<source>.s" targets), in a folder of its own.
configure() { # architecture, preset
    cmake --preset "$2" -S "$root" -B "$work/$1" -G "Unix Makefiles" -DQV_BUILD_TESTS=OFF >"$work/$1.log" 2>&1 ||
        { cat "$work/$1.log" >&2; exit 1; }
}
configure x86-64 release
configure arm64 aarch64

assembly() { # architecture, source name: prints the path of its assembly
    local file="$work/$1/CMakeFiles/converter.dir/converter/render/$2.cpp.s"
    [ -f "$file" ] || make -C "$work/$1" "converter/render/$2.s" >>"$work/$1.log" 2>&1 ||
        { cat "$work/$1.log" >&2; exit 1; }
    echo "$file"
}

# Prints the single-block loop of the one function whose mangled name holds
# the pattern; fails unless there is exactly one such function and loop.
cut_loop() { # assembly file, pattern
    awk -v pattern="$2" '
        { sub(/[ \t]*\/\/.*/, "") }                           # comments
        /^[A-Za-z_][A-Za-z0-9_.$]*:$/ && index($0, pattern) { functions++; inside = 1; n = 0; next }
        inside && /^[ \t]*\.size[ \t]/ { inside = 0 }
        inside && /^[ \t]*\.(cfi_|p2align|align|loc)/ { next }
        inside && NF { body[++n] = $0 }
        !inside && n && !done { cut(); done = 1 }
        function cut(   i, j, k, label, field) {
            for (i = 1; i <= n; i++) {
                if (body[i] ~ /^\.L[A-Za-z0-9_]+:$/) { label = substr(body[i], 1, length(body[i]) - 1); start = i; continue }
                if (label != "" && (k = split(body[i], field, /[ \t,]+/)) > 1 && field[k] == label) {
                    loops++
                    text = ""
                    for (j = start; j <= i; j++) text = text body[j] "\n"
                    label = ""
                }
            }
        }
        END {
            if (!done && n) cut()
            if (functions != 1) { printf "%d functions match %s\n", functions, pattern > "/dev/stderr"; exit 1 }
            if (loops != 1) { printf "%d single-block loops in %s\n", loops, pattern > "/dev/stderr"; exit 1 }
            printf "%s", text
        }' "$1"
}

triple() { [ "$1" = arm64 ] && echo aarch64-linux-gnu || echo x86_64-linux-gnu; }

version() { "$@" --version | sed -n 1p | grep -o '[0-9][0-9.]*[0-9]' | tail -n 1; }
echo "# cycles per input byte, model estimates: g++ $(version g++), aarch64-linux-gnu-g++" \
    "$(version aarch64-linux-gnu-g++), llvm-mca $(version llvm-mca-19), $iterations passes of each loop"

declare -A cycles
for entry in "${loops[@]}"; do
    read -r arch renderer base source pattern step models <<<"$entry"
    loop="$work/$arch-$renderer-$base.s"
    cut_loop "$(assembly "$arch" "$source")" "$pattern" >"$loop" ||
        { echo "loop_model.sh: no loop cut for $arch $renderer $base" >&2; exit 1; }
    for model in $models; do
        total=$(llvm-mca-19 -mtriple="$(triple "$arch")" -mcpu="$model" -iterations="$iterations" "$loop" |
            awk '/^Total Cycles:/ { print $3 }')
        cycles[$model/$renderer/$base]=$(awk -v t="$total" -v i="$iterations" -v s="$step" 'BEGIN { printf "%.6f", t / i / s }')
        awk -v c="${cycles[$model/$renderer/$base]}" -v name="$model $renderer $base" 'BEGIN { printf "%s %.2f\n", name, c }'
    done
done

echo
echo "each vector renderer against the scalar one on the same model (cycles per byte):"
for entry in "${loops[@]}"; do
    read -r arch renderer base source pattern step models <<<"$entry"
    [ "$renderer" = scalar ] && continue
    for model in $models; do
        awk -v v="${cycles[$model/$renderer/$base]}" -v s="${cycles[$model/scalar/$base]}" \
            -v name="$model $renderer $base / scalar" 'BEGIN { printf "%s %.2f\n", name, v / s }'
    done
done

# NEON decimal against the scalar loop it replaced on ARM64.
echo
status=0
for target in neoverse-n1:0.6 neoverse-v1:0.6 cortex-a72:1.0; do
    model=${target%%:*}
    limit=${target#*:}
    ratio=$(awk -v v="${cycles[$model/neon/decimal]}" -v s="${cycles[$model/scalar/decimal]}" 'BEGIN { printf "%.2f", v / s }')
    if awk -v r="$ratio" -v l="$limit" 'BEGIN { exit !(r <= l) }'; then result=pass; else result=FAIL; status=1; fi
    echo "target: $model neon decimal / scalar decimal $ratio, limit $limit: $result"
done
exit "$status"
