#!/usr/bin/env bash
# The Windows suite: cross-builds quarlin.exe and varnock.exe with MinGW-w64 and
# runs the end-to-end and property tests against them under Wine. The test
# programs are the native ones in build/, so run tests/run.sh (which calls
# this) or build them first.
#
# When the cross compiler or Wine is missing this says so in one line and
# stops with status 0; under CI (CI set) it stops with an error instead.
set -euo pipefail
suite="Windows suite"
source "$(dirname "$0")/foreign_suite.sh"

command -v x86_64-w64-mingw32-g++ >/dev/null ||
    missing "no x86_64-w64-mingw32-g++ (Debian package g++-mingw-w64-x86-64)"
wine=$(wine64_loader)
[ -n "$wine" ] || missing "no Wine (Debian package wine64)"

# 64-bit: built and tested. Under CI the windows presets make warnings errors,
# so the Windows build stays clean.
cmake --preset windows
build_preset windows build-windows
require_native_tests

start_wine "$wine" "$root/build-windows/wine-prefix" build-windows/quarlin.exe

# The zip that Windows users get, and varnock.exe run from where it puts it.
make_windows_zip build-windows win64
printf '\000\012\377' >"$zip_programs/three"
console=$(cd "$zip_programs" && "$wine" ./varnock.exe three three.hex)
if [ "$console" != $'Source eof\r' ] || [ "$(cat "$zip_programs/three.hex")" != "00 0A FF " ]; then
    echo "Windows zip: varnock.exe from the zip did not convert a file" >&2
    exit 1
fi
echo "Windows zip: $zip holds quarlin.exe, varnock.exe, USE.txt and LICENSE.txt, and converts a file"

# The end-to-end table (with the Windows cases: names in any script, NUL, a
# message-mode pipe, the version information, which use the small programs of
# tests/windows), then random inputs at every buffer edge.
# Every program through tests/wine_launcher.sh: the same address space
# layout at every start, which Wine needs to start each one.
export QV_WINE=$wine QV_LAUNCHER=$root/tests/wine_launcher.sh QV_WINDOWS=1
export QV_QUARLIN=$root/build-windows/quarlin.exe QV_VARNOCK=$root/build-windows/varnock.exe
export QV_WINDOWS_TOOLS=$root/build-windows/tests/windows
run_test_program end-to-end "$e2e"
run_test_program property "$property"
