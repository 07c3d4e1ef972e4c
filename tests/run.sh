#!/usr/bin/env bash
# Builds everything and runs every test suite: the release build's unit,
# end-to-end, fault, property and long tests; all but the long one again,
# built with AddressSanitizer and UndefinedBehaviorSanitizer; then, where their
# cross compilers and emulators are at hand, the Windows programs under Wine
# (64-bit, then 32-bit), the ARM64 programs under qemu-aarch64, and the x86-64
# programs under qemu-x86_64's older processors.
#
# It prints one line per suite, and a last line with how many tests passed and
# failed in all; it exits with status 1 when any failed. A suite's whole
# output is in build-logs/<suite>.log; a failed suite's last lines are shown.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
logs=$PWD/build-logs
rm -rf "$logs"
mkdir -p "$logs"
passed=0
failed=0
skipped=0

# An attribute of the first element of an XML report.
attribute() { # file, element, attribute
    tr '\n\t' '  ' <"$1" | grep -o -m 1 "<$2 [^>]*>" | grep -o -m 1 " $3=\"[0-9]*\"" | tr -dc '0-9'
}

# The tests a suite's reports count (ctest's JUnit reports and GoogleTest's
# XML reports): "passed failed skipped".
count_reports() { # folder
    local report tests failures skipped_here p=0 f=0 s=0
    for report in "$1"/*.xml; do
        [ -e "$report" ] || continue
        if grep -q -m 1 '<testsuites ' "$report"; then # GoogleTest
            tests=$(attribute "$report" testsuites tests)
            failures=$(($(attribute "$report" testsuites failures) + $(attribute "$report" testsuites errors)))
            skipped_here=$(grep -c 'result="skipped"' "$report")
        else # ctest
            tests=$(attribute "$report" testsuite tests)
            failures=$(attribute "$report" testsuite failures)
            skipped_here=$(attribute "$report" testsuite skipped)
        fi
        p=$((p + tests - failures - ${skipped_here:-0}))
        f=$((f + failures))
        s=$((s + ${skipped_here:-0}))
    done
    echo "$p $f $s"
}

# Runs one suite, its output into its log, and prints its line.
suite() { # name, command...
    local name=$1 started=$SECONDS status=0 p f s note
    shift
    export QV_SUITE_REPORTS=$logs/reports/$name
    mkdir -p "$QV_SUITE_REPORTS"
    "$@" >"$logs/$name.log" 2>&1 || status=$?
    read -r p f s < <(count_reports "$QV_SUITE_REPORTS")
    # A suite that stopped outside its test programs (a build, a check of a
    # package) counts as one failed test.
    if [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
    passed=$((passed + p))
    failed=$((failed + f))
    skipped=$((skipped + s))
    note=$(grep -m 1 ' skipped: ' "$logs/$name.log" || true)
    printf '%-16s %4d passed, %d failed, %d skipped  (%d s)%s\n' "$name" "$p" "$f" "$s" \
        $((SECONDS - started)) "${note:+  -- $note}"
    if [ "$f" -ne 0 ]; then
        echo "---- the last lines of build-logs/$name.log:"
        tail -n 40 "$logs/$name.log"
        echo "----"
    fi
}

# A preset built, then its tests run by ctest.
build_and_test() { # preset, ctest options...
    local preset=$1
    shift
    cmake --preset "$preset" &&
        cmake --build --preset "$preset" -j "$jobs" &&
        ctest --preset "$preset" -j "$jobs" --output-junit "$QV_SUITE_REPORTS/ctest.xml" "$@"
}

suite release build_and_test release
suite sanitizers build_and_test asan
# Each says so in one line when its cross compiler or emulator is missing.
suite windows bash tests/run_windows.sh
suite windows-32 bash tests/run_windows32.sh
suite arm64 bash tests/run_arm64.sh
suite cpu-levels bash tests/run_cpu_levels.sh

echo "every suite: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
