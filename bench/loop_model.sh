#!/usr/bin/env bash
# The hot loop of every block renderer through core models, for processors
# this machine cannot time (and as a second opinion on those it can).
#
#   bash bench/loop_model.sh
#
# Each renderer is compiled to assembly as the release build compiles it: the
# same compiler and flags, through the build's own rule for assembly (the
# release preset with g++ for x86-64, and for each other architecture its
# preset with its cross compiler: aarch64-linux-gnu-g++ for ARM64,
# arm-linux-gnueabihf-g++ for 32-bit ARM, powerpc64le-linux-gnu-g++ for
# POWER, s390x-linux-gnu-g++ for IBM Z, riscv64-linux-gnu-g++ for RISC-V).
# The hot loop of each function is cut from that assembly, without any marker
# in the sources: it is the one loop of the function that is a single block,
# a label and straight code up to the branch back to it (in the instruction
# set the function is in: 32-bit ARM code is Thumb-2 unless the compiler says
# otherwise). llvm-mca-19 then runs it on each core model, and the script
# prints one line per loop and model,
#
#   ARCHITECTURE MODEL RENDERER BASE CYCLES_PER_BYTE
#
# cycles per input byte being the model's cycles per pass of the loop divided
# by the bytes one pass converts. Then the ratio of each vector renderer to the
# scalar one of its architecture on the same model, and the targets for the
# NEON, VSX and z13 loops; it exits with status 1 when one is missed. RISC-V
# has its scalar loop alone, on the two RISC-V vector cores llvm-mca-19
# models.
#
# These are model estimates: the model sees the loop's instructions only, its
# loads always hit the first-level cache, and it ignores memory and store
# bandwidth, the caches, the front end (fetch, decode, branch prediction) and
# everything outside the loop (the scalar tail, the system calls).
#
# Needs cmake, make, g++, the cross compilers above with their C libraries
# and llvm-mca-19 (Debian packages cmake, make, g++, g++-aarch64-linux-gnu,
# libc6-dev-arm64-cross, g++-arm-linux-gnueabihf, libc6-dev-armhf-cross,
# g++-powerpc64le-linux-gnu, libc6-dev-ppc64el-cross, g++-s390x-linux-gnu,
# libc6-dev-s390x-cross, g++-riscv64-linux-gnu, libc6-dev-riscv64-cross and
# llvm-19); it installs nothing itself. QV_LOOP_MODEL_KEEP=DIR keeps the
# assembly and the cut loops in DIR.
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
iterations=1000

missing=()
for tool in cmake:cmake make:make g++:g++ llvm-mca-19:llvm-19; do
    command -v "${tool%%:*}" >/dev/null || missing+=("${tool%%:*} (Debian package ${tool#*:})")
done
# The cross compilers, by triplet and Debian architecture.
for cross in aarch64-linux-gnu:arm64 arm-linux-gnueabihf:armhf powerpc64le-linux-gnu:ppc64el \
    s390x-linux-gnu:s390x riscv64-linux-gnu:riscv64; do
    triplet=${cross%%:*} debian=${cross#*:}
    command -v "$triplet-g++" >/dev/null || missing+=("$triplet-g++ (Debian package g++-$triplet)")
    [ -d "/usr/$triplet/include" ] ||
        missing+=("the $debian C library (Debian package libc6-dev-$debian-cross)")
done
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
# llvm-mca 19 models no ARMv7 core of its own (Cortex-A7, A8, A9, A15): these
# are ARMv8-A cores, which run 32-bit ARM code too (a Raspberry Pi 3 or 4 on
# a 32-bit system).
arm32_models="cortex-a57 cortex-a72"
power_models="pwr8 pwr9 pwr10"
z_models="z13 z14 z15 z16"
# The RISC-V cores with the vector extension that llvm-mca 19 models.
riscv_models="sifive-x280 sifive-p670"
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
    "armhf scalar decimal scalar renderILNS_4BaseE0E 1 $arm32_models"
    "armhf scalar hexadecimal scalar renderILNS_4BaseE1E 1 $arm32_models"
    "armhf neon32 decimal neon32 14render_decimalE 16 $arm32_models"
    "armhf neon32 hexadecimal neon32 18render_hexadecimalE 16 $arm32_models"
    "ppc64el scalar decimal scalar renderILNS_4BaseE0E 1 $power_models"
    "ppc64el scalar hexadecimal scalar renderILNS_4BaseE1E 1 $power_models"
    "ppc64el vsx decimal vsx 24render_decimal_in_stages 32 $power_models"
    "ppc64el vsx hexadecimal vsx 30render_hexadecimal_by_permutes 16 $power_models"
    "s390x scalar decimal scalar renderILNS_4BaseE0E 1 $z_models"
    "s390x scalar hexadecimal scalar renderILNS_4BaseE1E 1 $z_models"
    "s390x zvector decimal zvector 24render_decimal_in_stages 32 $z_models"
    "s390x zvector hexadecimal zvector 30render_hexadecimal_by_permutes 16 $z_models"
    "riscv64 scalar decimal scalar renderILNS_4BaseE0E 1 $riscv_models"
    "riscv64 scalar hexadecimal scalar renderILNS_4BaseE1E 1 $riscv_models"
)

# The release build's rule for each source's assembly (the Makefile
# generator's "<source>.s" targets), in a folder of its own.
configure() { # architecture, preset
    cmake --preset "$2" -S "$root" -B "$work/$1" -G "Unix Makefiles" -DQV_BUILD_TESTS=OFF >"$work/$1.log" 2>&1 ||
        { cat "$work/$1.log" >&2; exit 1; }
}
configure x86-64 release
configure arm64 aarch64
configure armhf armhf
configure ppc64el ppc64el
configure s390x s390x
configure riscv64 riscv64

assembly() { # architecture, source name: prints the path of its assembly
    local file="$work/$1/CMakeFiles/converter.dir/converter/render/$2.cpp.s"
    [ -f "$file" ] || make -C "$work/$1" "converter/render/$2.s" >>"$work/$1.log" 2>&1 ||
        { cat "$work/$1.log" >&2; exit 1; }
    echo "$file"
}

# Prints the single-block loop of the one function whose mangled name holds
# the pattern; fails unless there is exactly one such function and loop. For
# 32-bit ARM it starts with the instruction set the function is in, as the
# compiler declared it (.thumb or .arm) before the function.
cut_loop() { # assembly file, pattern, comment mark
    awk -v pattern="$2" -v comment="$3" '
        { sub("[ \t]*" comment ".*", "") }                    # comments
        /^[ \t]*\.(thumb|arm)$/ { mode = $1 }
        /^[A-Za-z_][A-Za-z0-9_.$]*:$/ && index($0, pattern) { functions++; inside = 1; n = 0; set = mode; next }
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
            if (set != "") printf ".syntax unified\n%s\n", set
            printf "%s", text
        }' "$1"
}

triple() {
    case $1 in
    arm64) echo aarch64-linux-gnu ;;
    armhf) echo armv7a-linux-gnueabihf ;;
    ppc64el) echo powerpc64le-linux-gnu ;;
    s390x) echo s390x-linux-gnu ;;
    riscv64) echo riscv64-linux-gnu ;;
    *) echo x86_64-linux-gnu ;;
    esac
}
# Where a comment starts in the compiler's assembly ("@" is part of x86-64
# operands, as in foo@PLT).
comment_mark() {
    case $1 in
    armhf) echo @ ;;
    ppc64el | s390x | riscv64) echo '#' ;;
    *) echo // ;;
    esac
}

version() { "$@" --version | sed -n 1p | grep -o '[0-9][0-9.]*[0-9]' | tail -n 1; }
echo "# cycles per input byte, model estimates: g++ $(version g++), aarch64-linux-gnu-g++" \
    "$(version aarch64-linux-gnu-g++), arm-linux-gnueabihf-g++ $(version arm-linux-gnueabihf-g++)," \
    "powerpc64le-linux-gnu-g++ $(version powerpc64le-linux-gnu-g++), s390x-linux-gnu-g++" \
    "$(version s390x-linux-gnu-g++), riscv64-linux-gnu-g++ $(version riscv64-linux-gnu-g++)," \
    "llvm-mca $(version llvm-mca-19), $iterations passes of each loop"

declare -A cycles
for entry in "${loops[@]}"; do
    read -r arch renderer base source pattern step models <<<"$entry"
    loop="$work/$arch-$renderer-$base.s"
    cut_loop "$(assembly "$arch" "$source")" "$pattern" "$(comment_mark "$arch")" >"$loop" ||
        { echo "loop_model.sh: no loop cut for $arch $renderer $base" >&2; exit 1; }
    for model in $models; do
        total=$(llvm-mca-19 -mtriple="$(triple "$arch")" -mcpu="$model" -iterations="$iterations" "$loop" |
            awk '/^Total Cycles:/ { print $3 }')
        key=$arch/$model/$renderer/$base
        cycles[$key]=$(awk -v t="$total" -v i="$iterations" -v s="$step" 'BEGIN { printf "%.6f", t / i / s }')
        awk -v c="${cycles[$key]}" -v name="$arch $model $renderer $base" 'BEGIN { printf "%s %.2f\n", name, c }'
    done
done

echo
echo "each vector renderer against the scalar one on the same model (cycles per byte):"
for entry in "${loops[@]}"; do
    read -r arch renderer base source pattern step models <<<"$entry"
    [ "$renderer" = scalar ] && continue
    for model in $models; do
        awk -v v="${cycles[$arch/$model/$renderer/$base]}" -v s="${cycles[$arch/$model/scalar/$base]}" \
            -v name="$arch $model $renderer $base / scalar" 'BEGIN { printf "%s %.2f\n", name, v / s }'
    done
done

# Each vector loop against the scalar loop it replaced, on the same model: at
# most this share of its cycles. On ARM64 the decimal loop; on 32-bit ARM,
# where NEON must earn the check at start that picks it, both; on POWER and
# IBM Z, where the scalar loop costs three to four times what writing the
# output does, both, each on every model.
targets=(
    "arm64 neoverse-n1 neon decimal 0.6"
    "arm64 neoverse-v1 neon decimal 0.6"
    "arm64 cortex-a72 neon decimal 1.0"
    "armhf cortex-a57 neon32 decimal 0.6"
    "armhf cortex-a72 neon32 decimal 0.6"
    "armhf cortex-a57 neon32 hexadecimal 0.6"
    "armhf cortex-a72 neon32 hexadecimal 0.6"
    "ppc64el pwr8 vsx hexadecimal 0.35"
    "ppc64el pwr9 vsx hexadecimal 0.2"
    "ppc64el pwr10 vsx hexadecimal 0.2"
    "ppc64el pwr8 vsx decimal 0.6"
    "ppc64el pwr9 vsx decimal 0.4"
    "ppc64el pwr10 vsx decimal 0.3"
)
for model in $z_models; do
    targets+=("s390x $model zvector hexadecimal 0.1" "s390x $model zvector decimal 0.3")
done
echo
status=0
for target in "${targets[@]}"; do
    read -r arch model renderer base limit <<<"$target"
    ratio=$(awk -v v="${cycles[$arch/$model/$renderer/$base]}" -v s="${cycles[$arch/$model/scalar/$base]}" \
        'BEGIN { printf "%.2f", v / s }')
    if awk -v r="$ratio" -v l="$limit" 'BEGIN { exit !(r <= l) }'; then result=pass; else result=FAIL; status=1; fi
    echo "target: $arch $model $renderer $base / scalar $base $ratio, limit $limit: $result"
done
exit "$status"
