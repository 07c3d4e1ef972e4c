#!/usr/bin/env bash
# Builds everything and runs every test suite, side by side: the release
# build's unit, end-to-end, fault, property and long tests; all but the long
# one again, built with AddressSanitizer and UndefinedBehaviorSanitizer; then,
# where their cross compilers and emulators are at hand, the Windows programs
# under Wine (64-bit and 32-bit), the x86-64 programs under qemu-x86_64's older
# processors, and the programs of the other Linux architectures (each of
# cmake/linux_architectures.txt whose suite is test-command, by
# tests/run_linux_cross.sh) under qemu-user, i386 natively where the kernel
# runs 32-bit programs.
#
# Every suite starts at once. The suites of other platforms build their own
# programs and then wait for the release build's test programs, which run
# theirs. They share one pool of jobs, one per processor: make takes from it
# for every build (its jobserver), and each shard of a test program takes one
# while it runs (tests/foreign_suite.sh); ctest runs the release and sanitizer
# builds' tests with one job per processor.
#
# It prints one line per suite as each ends, and a last line with how many
# tests passed, failed and were skipped in all; it exits with status 1 when any
# failed. A suite's whole output is in build-logs/<suite>.log, ending with each
# skipped test and its reason. For a suite that failed it shows each failed
# test with its assertions' text, or where no test failed (a build, a check
# of a package), the last lines of its log.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
logs=$PWD/build-logs
rm -rf "$logs"
mkdir -p "$logs/counts"

# The pool of jobs: a FIFO holding one byte for each, open for reading and
# writing on a descriptor every suite inherits. make finds that descriptor
# through MAKEFLAGS (so a build is given no -j of its own: build_preset in
# foreign_suite.sh); the test programs' shards open the FIFO, named in QV_JOBS.
mkfifo "$logs/jobs"
exec {pool}<>"$logs/jobs"
printf "%${jobs}s" '' | tr ' ' + >&"$pool"
export QV_JOBS=$logs/jobs MAKEFLAGS="-j$jobs --jobserver-auth=$pool,$pool"
unset CMAKE_BUILD_PARALLEL_LEVEL
# The release suite writes "built" or "failed" here once its build has ended;
# the suites that run its test programs wait for it.
export QV_NATIVE_BUILT=$logs/native-built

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

# What both readers of the reports below share (awk): the text of an XML
# attribute, its escapes undone.
xml_functions='
    function unescape(s) {
        gsub(/&#x0A;/, "\n", s); gsub(/&#x0D;/, "", s); gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s)
        gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
        return s
    }
    function attribute(line, name) {
        if (!match(line, " " name "=\"[^\"]*\"")) return ""
        return unescape(substr(line, RSTART + length(name) + 3, RLENGTH - length(name) - 4))
    }
'

# Each skipped test of a suite's reports, with the reason it gave: from
# GoogleTest's reports, the message of its <skipped> element; from ctest's,
# the reason GoogleTest printed after "Skipped" in the test's output.
skip_reasons() { # folder
    local report
    for report in "$1"/*.xml; do
        [ -e "$report" ] || continue
        awk "$xml_functions"'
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

# Each failed test of a suite's reports with the text of its failed
# assertions, at most 12 lines of it (and 80 lines in all, shown): from GoogleTest's reports, the message of
# each <failure> element; from ctest's, what GoogleTest printed from a
# "Failure" line on, in the test's output.
failures() { # folder
    local report
    for report in "$1"/*.xml; do
        [ -e "$report" ] || continue
        awk "$xml_functions"'
            function say(text) { if (shown++ < 12) print "      " text }
            /<testcase / {
                test = attribute($0, "name"); suite = attribute($0, "classname")
                if (suite != "" && index(test, suite) != 1) test = suite "." test
                sub(/  # GetParam\(\) = .*/, "", test)
                failed = index($0, "status=\"fail\"") > 0; named = 0; shown = 0; reading = 0
                if (failed) { print "    " test; named = 1 }
            }
            /<failure message="/ && !failed {
                if (!named) { print "    " test; named = 1 }
                n = split(attribute($0, "message"), lines, "\n")
                for (k = 1; k <= n; k++) say(lines[k])
            }
            failed && /: Failure$/ { reading = 1 }
            failed && reading && /^\[  FAILED  \]/ { reading = 0 }
            failed && reading { say(unescape($0)) }
            /<\/testcase>/ { failed = 0; reading = 0 }
        ' "$report"
    done
}

# Runs one suite, its output into its log, and prints its line. Its counts go
# to build-logs/counts/<suite>, which the last line adds up, so that a suite
# can run beside the others in a process of its own.
suite() { # name, command...
    local name=$1 started=$SECONDS status=0 p f s note reasons failed_tests last_lines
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
    if [ "$f" -ne 0 ]; then
        failed_tests=$(failures "$QV_SUITE_REPORTS" | head -n 80)
        last_lines=$(tail -n 40 "$logs/$name.log")
    fi
    reasons=$(skip_reasons "$QV_SUITE_REPORTS")
    if [ -n "$reasons" ]; then
        printf '\n%s: %d skipped, each with its reason:\n%s\n' "$name" "$s" "$reasons" >>"$logs/$name.log"
    fi
    # One suite's lines at a time, as the suites end side by side.
    (
        flock 8
        printf '%-16s %4d passed, %d failed, %d skipped  (%d s)%s\n' "$name" "$p" "$f" "$s" \
            $((SECONDS - started)) "${note:+  -- $note}"
        if [ "$f" -ne 0 ]; then
            if [ -n "$failed_tests" ]; then
                echo "---- $name: the failed tests and what they expected (all of it: build-logs/$name.log):"
                echo "$failed_tests"
            else
                echo "---- the last lines of build-logs/$name.log:"
                echo "$last_lines"
            fi
            echo "----"
        fi
    ) 8>"$logs/lines.lock"
}

# A preset built, then its tests run by ctest, a job per processor.
build_and_test() { # preset, folder, ctest options...
    local preset=$1 folder=$2
    shift 2
    cmake --preset "$preset" && cmake --build "$folder" &&
        ctest --preset "$preset" -j "$jobs" --output-junit "$QV_SUITE_REPORTS/ctest.xml" "$@"
}

# The release build, whose test programs the other suites run too: they wait
# until it says it is built (or failed).
release() {
    if cmake --preset release && cmake --build build; then
        echo built >"$QV_NATIVE_BUILT"
    else
        echo failed >"$QV_NATIVE_BUILT"
        return 1
    fi
    ctest --preset release -j "$jobs" --output-junit "$QV_SUITE_REPORTS/ctest.xml"
}

# Every suite at once, each in a process group of its own, all ended with
# this script however it ends (a suite then undoes what it set up). Each of
# the others says so in one line when its cross compiler or emulator is
# missing.
suites=(release sanitizers windows windows-32 cpu-levels)
declare -A command=(
    [release]="release"
    [sanitizers]="build_and_test asan build-asan"
    [windows]="bash tests/run_windows.sh"
    [windows-32]="bash tests/run_windows32.sh"
    [cpu-levels]="bash tests/run_cpu_levels.sh"
)
# The other Linux architectures, each a suite of its name: those whose line of
# cmake/linux_architectures.txt says test-command (armel's, under qemu-arm as
# armhf's, which runs the same code, is left to .ci/run).
check="test command"
source packaging/package_checks.sh
for arch in $(architectures_where suite test-command); do
    suites+=("$arch")
    command[$arch]="bash tests/run_linux_cross.sh $arch"
done
groups=()
trap 'for group in "${groups[@]}"; do kill -TERM -- -"$group" 2>/dev/null; done' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
set -m
for name in "${suites[@]}"; do
    # shellcheck disable=SC2086 # a command and its words
    suite "$name" ${command[$name]} &
    groups+=($!)
done
set +m
wait
trap - EXIT INT TERM

passed=0 failed=0 skipped=0
for name in "${suites[@]}"; do
    # A suite whose process ended before it could count (killed) failed.
    if ! read -r p f s 2>/dev/null <"$logs/counts/$name"; then
        echo "$name: ended without counting its tests; see build-logs/$name.log"
        p=0 f=1 s=0
    fi
    passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
done
echo "every suite: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
