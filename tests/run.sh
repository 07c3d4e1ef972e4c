#!/usr/bin/env bash
# Builds everything and runs every test: the unit and end-to-end suites and the
# fault, property and long tests. Then it runs them all again, built with
# AddressSanitizer and UndefinedBehaviorSanitizer, all but the long test, which
# takes four times as long there and runs the same code as in the first build.
# Last, the end-to-end suite runs against the Windows programs under Wine, a
# chosen part of it against the 32-bit Windows programs under 32-bit Wine on
# qemu-i386, and the whole against the ARM64 programs under qemu-aarch64 with
# their unit tests, where they can be built and run.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)

# The presets are in CMakePresets.json: release builds into build/, asan into
# build-asan/ and leaves out the tests labelled long.
cmake --preset release
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

# Each says so in one line when its cross compiler or emulator is missing.
bash tests/run_windows.sh
bash tests/run_windows32.sh
bash tests/run_arm64.sh
