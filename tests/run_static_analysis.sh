#!/usr/bin/env bash
# Static analysis of the converter and the two programs: clang-tidy with the
# checks in .clang-tidy and cppcheck with the suppressions in
# .cppcheck-suppressions. Any finding fails the run.
#
# clang-tidy reads each file with the compile commands of a build that
# compiles it (compile_commands.json, which every preset writes), so it sees
# the file as that compiler does: the clang preset's for Linux x86-64 (the
# vector renderers with their per-function target attributes), the windows
# preset's for the Windows file calls and arguments (and everything else
# again, where long is 32 bits wide), the aarch64 preset's for the NEON
# renderer, the armhf preset's for 32-bit ARM's (and the chooser's question to
# the kernel), the ppc64el and s390x presets' for the VSX and z13 renderers
# (and IBM Z's question), the storage-portable preset's for the POSIX layer's
# readers of systems other than Linux. It only configures those builds; it compiles nothing.
#
# When clang-tidy, cppcheck or clang++ is missing this says so in one line and
# stops with status 0, and when a cross compiler is missing it leaves that
# build out and says so; under CI (CI set) either stops it with an error.
set -euo pipefail
suite="Static analysis"
source "$(dirname "$0")/foreign_suite.sh"

command -v clang-tidy >/dev/null || missing "no clang-tidy (Debian package clang-tidy)"
command -v cppcheck >/dev/null || missing "no cppcheck (Debian package cppcheck)"
command -v clang++ >/dev/null || missing "no clang++ (Debian package clang)"

# The sources of the converter and the programs that a build compiles.
sources_of() {
    grep -o '"file": "[^"]*"' "$1/compile_commands.json" | cut -d '"' -f 4 |
        grep -E "^$root/(converter(/[^/]+)*|quarlin|varnock)/[^/]*\.cpp$" | sort -u
}

# clang-tidy over one build's sources, a file per core at a time.
tidy() {
    local build=$1
    shift
    local files
    mapfile -t files < <(sources_of "$build")
    if [ "${#files[@]}" -eq 0 ]; then
        echo "$suite: no sources of the converter in $build/compile_commands.json" >&2
        exit 1
    fi
    echo "clang-tidy, $build: ${files[*]#"$root"/}"
    printf '%s\n' "${files[@]}" | xargs -P "$jobs" -n 1 clang-tidy --quiet -p "$build" "$@" 2>&1 |
        sed -E '/^[0-9]+ warnings?( and [0-9]+ errors?)? generated\.$/d'
}

# A cross build: configured with its preset, and analysed with its compiler's
# own C++ headers, which clang does not find for every cross compiler. Flags
# of that compiler which clang takes but does not use for the target (clang
# 14 has no stack clash protection on ARM64) are not findings in the code.
tidy_cross() {
    local preset=$1 build=$2 compiler=$3
    if ! command -v "$compiler" >/dev/null; then
        if [ -n "${CI:-}" ]; then
            echo "$suite cannot analyse the $preset build: no $compiler" >&2
            exit 1
        fi
        echo "$suite: the $preset build left out: no $compiler"
        return
    fi
    cmake --preset "$preset" >/dev/null || exit 1
    local headers=()
    mapfile -t headers < <("$compiler" -x c++ -E -v /dev/null 2>&1 |
        sed -n '/^#include <...>/,/^End of search/p' | grep '/c++' | sed 's/^ *//')
    tidy "$build" "${headers[@]/#/--extra-arg=-isystem}" --extra-arg=-Wno-unused-command-line-argument
}

# Every analysis runs, so that one run shows every finding; then any finding fails.
found=()
cmake --preset clang >/dev/null
tidy build-clang || found+=("clang-tidy (Linux x86-64)")
# The POSIX layer's readers for other systems, as the storage-portable preset compiles them.
cmake --preset storage-portable >/dev/null
tidy build-storage-portable || found+=("clang-tidy (other POSIX systems)")
tidy_cross windows build-windows x86_64-w64-mingw32-g++ || found+=("clang-tidy (Windows)")
tidy_cross aarch64 build-arm64 aarch64-linux-gnu-g++ || found+=("clang-tidy (ARM64)")
tidy_cross armhf build-armhf arm-linux-gnueabihf-g++ || found+=("clang-tidy (32-bit ARM)")
tidy_cross ppc64el build-ppc64el powerpc64le-linux-gnu-g++ || found+=("clang-tidy (POWER)")
tidy_cross s390x build-s390x s390x-linux-gnu-g++ || found+=("clang-tidy (IBM Z)")

# cppcheck reads the sources alone and tries each platform's branch of them.
echo "cppcheck: converter/ quarlin/main.cpp varnock/main.cpp"
cppcheck --quiet --error-exitcode=1 --std=c++20 --language=c++ --library=posix \
    --enable=warning,style,performance,portability --inline-suppr --suppressions-list=.cppcheck-suppressions \
    -I . -j "$jobs" converter quarlin/main.cpp varnock/main.cpp || found+=(cppcheck)

if [ "${#found[@]}" -gt 0 ]; then
    echo "$suite: findings of $(printf '%s, ' "${found[@]}" | sed 's/, $//')" >&2
    exit 1
fi
echo "$suite: clang-tidy and cppcheck found nothing"
