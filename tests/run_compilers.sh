#!/usr/bin/env bash
# The compilers suite: builds the programs and every test with clang++, once
# against libstdc++ (the clang preset, build-clang/) and once against libc++
# (clang-libcxx, build-clang-libcxx/, with GoogleTest built from its sources
# against libc++ too), and runs all but the long test in each. Then it checks
# that the renderer tests of these builds and of the g++ one in build/ ran
# every renderer this processor supports, no fewer: a compiler whose processor
# checks answer differently would leave one untested without a failure.
# Under CI (CI set) the presets make warnings errors.
#
# The g++ build is the one tests/run.sh makes: run that first. When clang++ is
# missing this says so in one line and stops with status 0, and when libc++
# is missing it says so and builds with libstdc++ only; under CI (CI set)
# either stops it with an error instead.
set -euo pipefail
suite="Compilers suite"
source "$(dirname "$0")/foreign_suite.sh"

command -v clang++ >/dev/null || missing "no clang++ (Debian package clang)"
presets=(clang)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf '#include <string>\nint main(int argc, char**) { return static_cast<int>(std::string(4, char(argc)).size()) - 4; }\n' \
    >"$scratch/libcxx.cpp"
if clang++ -std=c++20 -stdlib=libc++ "$scratch/libcxx.cpp" -o "$scratch/libcxx" 2>/dev/null && "$scratch/libcxx"; then
    presets+=(clang-libcxx)
    [ -d /usr/src/googletest ] ||
        missing "no GoogleTest sources in /usr/src/googletest for the libc++ build (Debian package googletest)"
elif [ -n "${CI:-}" ]; then
    missing "clang++ cannot build with libc++ (Debian packages libc++-dev, libc++abi-dev)"
else
    echo "$suite: libc++ build skipped: clang++ cannot build with libc++ (Debian packages libc++-dev, libc++abi-dev)"
fi

require_native_tests

for preset in "${presets[@]}"; do
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done

# The renderers this processor supports, as the kernel reports its features
# (it leaves out those whose registers it does not save), in the order the
# chooser lists them.
expected="scalar"
case "$(uname -m)" in
x86_64)
    flags=" $(grep -m 1 '^flags' /proc/cpuinfo | cut -d: -f2) "
    has() { [[ "$flags" == *" $1 "* ]]; }
    if has ssse3; then expected+=" ssse3"; fi
    if has avx2; then expected+=" avx2"; fi
    if has avx512bw && has avx512vbmi && has avx512_vbmi2 && has popcnt; then expected+=" avx512"; fi
    ;;
aarch64) expected+=" neon" ;;
esac

# The renderers a build's unit tests run, by the names of their cases.
tested() {
    "$1" --gtest_list_tests --gtest_filter='*/Renderers.EveryLengthAndAlignment/*' |
        awk '/^  / { sub(/^ *EveryLengthAndAlignment\//, ""); print $1 }' | tr '\n' ' ' | sed 's/ $//'
}

for build in build "${presets[@]/#/build-}"; do
    renderers=$(tested "$build/tests/unit_tests")
    if [ "$renderers" != "$expected" ]; then
        echo "$suite: $build tested the renderers \"$renderers\"; this processor supports \"$expected\"" >&2
        exit 1
    fi
    echo "$suite: $build tested every renderer this processor supports: $renderers"
done
