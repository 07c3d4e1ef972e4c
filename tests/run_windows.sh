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
wine=$(command -v wine64 || true)
if [ -z "$wine" ] && [ -x /usr/lib/wine/wine64 ]; then wine=/usr/lib/wine/wine64; fi
if [ -z "$wine" ]; then wine=$(command -v wine || true); fi
[ -n "$wine" ] || missing "no Wine (Debian package wine64)"
wineserver=$(command -v wineserver || echo "$(dirname "$wine")/wineserver")

require_native_tests

# 64-bit: built and tested. Under CI the windows presets make warnings errors,
# so the Windows build stays clean.
cmake --preset windows
cmake --build --preset windows -j "$jobs"

# 32-bit: these machines cannot run it, so it is only kept compiling.
if command -v i686-w64-mingw32-g++ >/dev/null; then
    cmake --preset windows-i686
    cmake --build --preset windows-i686 -j "$jobs"
else
    echo "32-bit Windows build skipped: no i686-w64-mingw32-g++ (Debian package g++-mingw-w64-i686)"
fi

# Wine in a folder of its own, so nothing depends on the home folder. The
# server is kept running for the whole suite and ended afterwards.
export WINEPREFIX=$root/build-windows/wine-prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # no offer to install .NET or a browser engine
# Wine takes Linux names and arguments in the locale's encoding: UTF-8, so
# that names in any script reach the programs and come back as given.
export LC_ALL=C.UTF-8
log=$root/build-windows/wine-start.log
mkdir -p "$WINEPREFIX"
trap '"$wineserver" -k 2>/dev/null || true' EXIT

expected=$'quarlin: file bytes to decimal.\r'
if ! "$wineserver" -p >"$log" 2>&1 ||
    ! "$wine" wineboot --init >>"$log" 2>&1 ||
    [ "$(cd build-windows && "$wine" ./quarlin.exe 2>>"$log" | head -n 1)" != "$expected" ]; then
    echo "Windows suite: Wine could not start build-windows/quarlin.exe with $wine." >&2
    echo "Its messages (WINEPREFIX=$WINEPREFIX):" >&2
    cat "$log" >&2
    exit 1
fi

# The zip that Windows users get: both programs, the text of use and the
# licence, and the programs run from where the zip puts them.
(cd build-windows && rm -f ./*.zip && cpack -G ZIP >/dev/null)
zip=$(echo build-windows/quarlin-varnock-*-win64.zip)
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"; "$wineserver" -k 2>/dev/null || true' EXIT
(cd "$unpacked" && cmake -E tar xf "$root/$zip")
listing=$(cd "$unpacked" && find . -type f | sort | tr '\n' ' ')
folder=$(basename "$zip" .zip)
if [ "$listing" != "./$folder/LICENSE.txt ./$folder/USE.txt ./$folder/quarlin.exe ./$folder/varnock.exe " ]; then
    echo "Windows zip: unexpected content: $listing" >&2
    exit 1
fi
printf '\000\012\377' >"$unpacked/$folder/three"
console=$(cd "$unpacked/$folder" && "$wine" ./varnock.exe three three.hex)
if [ "$console" != $'Source eof\r' ] || [ "$(cat "$unpacked/$folder/three.hex")" != "00 0A FF " ]; then
    echo "Windows zip: varnock.exe from the zip did not convert a file" >&2
    exit 1
fi
echo "Windows zip: $zip holds quarlin.exe, varnock.exe, USE.txt and LICENSE.txt, and converts a file"

# The end-to-end table (with the Windows cases: names in any script, NUL, a
# message-mode pipe, the version information, which use the small programs of
# tests/windows), then random inputs at every buffer edge.
export QV_LAUNCHER=$wine QV_WINDOWS=1
export QV_QUARLIN=$root/build-windows/quarlin.exe QV_VARNOCK=$root/build-windows/varnock.exe
export QV_WINDOWS_TOOLS=$root/build-windows/tests/windows
run_test_program end-to-end "$e2e"
run_test_program property "$property"
