#!/usr/bin/env bash
# Builds everything and runs every test suite: the release build's unit,
# end-to-end, fault, property and long tests; all but the long one again,
# built with AddressSanitizer and UndefinedBehaviorSanitizer; then, where their
# cross compilers and emulators are at hand, the Windows programs under Wine
# (64-bit, then 32-bit), the ARM64 programs under qemu-aarch64, and the x86-64
# programs under qemu-x86_64's older processors.
#
# The 32-bit Windows suite runs beside the others, from the moment the release
# build's test programs it runs are built: nearly all of its time goes to
# qemu-i386 starting 32-bit Wine once per case, on one processor per case at
# a time, while the other suites build and test.
#
# It prints one line per suite as each ends, and a last line with how many
# tests passed, failed and were skipped in all; it exits with status 1 when any
# failed. A suite's whole output is in build-logs/<suite>.log, ending with each
# skipped test and its reason; a failed suite's last lines are shown.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
logs=$PWD/build-logs
rm -rf "$logs"
mkdir -p "$logs/counts"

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

# Each skipped test of a suite's reports, with the reason it gave: from
# GoogleTest's reports, the message of its <skipped> element; from ctest's,
# the reason GoogleTest printed after "Skipped" in the test's output.
skip_reasons() { # folder
    local report
    for report in "$1"/*.xml; do
        [ -e "$report" ] || continue
        awk '
            function unescape(s) {
                gsub(/&#x0A;/, "\n", s); gsub(/&#x0D;/, "", s); gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s)
                gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
                return s
            }
            function attribute(line, name) {
                if (!match(line, " " name "=\"[^\"]*\"")) return ""
                return unescape(substr(line, RSTART + length(name) + 3, RLENGTH - length(name) - 4))
            }
            # The reason after the place, as "reason (place)".
            function show(test, message,   at) {
                at = index(message, "\n")
                if (at) message = substr(message, at + 1) " (" substr(message, 1, at - 1) ")"
                gsub(/\n/, " ", message)
                print "  " test ": " message
            }
            /<testcase / {
                test = attribute($0, "name"); suite = attribute($0, "classname")
                if (suite != "" && index(test, suite) != 1) test = suite "." test
                sub(/  # GetParam\(\) = .*/, "", test) # ctest names a table row after its parameter too
                pending = 0; place = ""; reason = ""; reading = 0
            }
            /<skipped message="/ {
                message = attribute($0, "message")
                if (message == "SKIP_REGULAR_EXPRESSION_MATCHED") pending = 1
                else show(test, message)
            }
            pending && reading && /^\[  SKIPPED \]/ { reading = 0 }
            pending && reading { reason = reason (reason == "" ? "" : " ") unescape($0) }
            pending && /: Skipped$/ { place = $0; sub(/: Skipped$/, "", place); sub(/^.*>/, "", place); reading = 1 }
            pending && /<\/testcase>/ {
                if (reason == "") show(test, "its output matched the skip pattern ctest was given")
                else show(test, place "\n" reason)
                pending = 0
            }
        ' "$report"
    done
}

# Runs one suite, its output into its log, and prints its line. Its counts go
# to build-logs/counts/<suite>, which the last line adds up, so that a suite
# can run beside the others in a process of its own.
suite() { # name, command...
    local name=$1 started=$SECONDS status=0 p f s note reasons
    shift
    export QV_SUITE_REPORTS=$logs/reports/$name
    mkdir -p "$QV_SUITE_REPORTS"
    "$@" >"$logs/$name.log" 2>&1 || status=$?
    read -r p f s < <(count_reports "$QV_SUITE_REPORTS")
    # A suite that stopped outside its test programs (a build, a check of a
    # package) counts as one failed test.
    if [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
    echo "$p $f $s" >"$logs/counts/$name"
    note=$(grep -m 1 ' skipped: ' "$logs/$name.log" || true)
    reasons=$(skip_reasons "$QV_SUITE_REPORTS")
    if [ -n "$reasons" ]; then
        printf '\n%s: %d skipped, each with its reason:\n%s\n' "$name" "$s" "$reasons" >>"$logs/$name.log"
    fi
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
# Beside the rest, its line printed when it ends (each of the others says so
# in one line when its cross compiler or emulator is missing, as it does).
# It runs in a process group of its own, ended with this script however this
# ends (the suite then undoes what it set up).
set -m
suite windows-32 bash tests/run_windows32.sh &
beside=$!
set +m
trap 'kill -TERM -- -"$beside" 2>/dev/null' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
suite sanitizers build_and_test asan
suite windows bash tests/run_windows.sh
suite arm64 bash tests/run_arm64.sh
suite cpu-levels bash tests/run_cpu_levels.sh
wait "$beside"
trap - EXIT INT TERM

passed=0 failed=0 skipped=0
for name in release sanitizers windows windows-32 arm64 cpu-levels; do
    # A suite whose process ended before it could count (killed) failed.
    if ! read -r p f s 2>/dev/null <"$logs/counts/$name"; then
        echo "$name: ended without counting its tests; see build-logs/$name.log"
        p=0 f=1 s=0
    fi
    passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
done
echo "every suite: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
