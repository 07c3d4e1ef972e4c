# What the suites beyond the native build share (run_windows.sh, run_arm64.sh,
# run_cpu_levels.sh, run_compilers.sh, run_static_analysis.sh); sourced by them
# after they set `suite`, the suite's name in their messages. The end-to-end
# and property test programs the foreign-platform suites run are the native
# ones in build/.
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
e2e=build/tests/end_to_end_tests
property=build/tests/property_tests

# A tool the suite needs is missing: it says so in one line and stops with
# status 0, or under CI (CI set) with an error.
missing() {
    if [ -n "${CI:-}" ]; then
        echo "$suite cannot run: $1" >&2
        exit 1
    fi
    echo "$suite skipped: $1"
    exit 0
}

# Runs a test program (`run_test_program NAME PROGRAM [ARGUMENTS]`); under
# tests/run.sh, which sets QV_SUITE_REPORTS, its results go into that folder as
# NAME.xml, for run.sh to count.
run_test_program() {
    local name=$1
    shift
    GTEST_OUTPUT=${QV_SUITE_REPORTS:+xml:$QV_SUITE_REPORTS/$name.xml} "$@"
}

# The native test programs must be built first (bash tests/run.sh does).
require_native_tests() {
    local test
    for test in "$e2e" "$property"; do
        if [ ! -x "$test" ]; then
            echo "$suite: $test is missing; build the native tests first (bash tests/run.sh)" >&2
            exit 1
        fi
    done
}
