# What the test suites beyond the native build share (run_windows.sh,
# run_windows32.sh, run_linux_cross.sh and run_arm64.sh, run_cpu_levels.sh,
# run_compilers.sh, run_static_analysis.sh); sourced by them after they set
# `suite`, the suite's name in their messages. The end-to-end, property and
# long test programs the foreign-platform suites run are the native ones in
# build/.
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
e2e=build/tests/end_to_end_tests
property=build/tests/property_tests
long=build/tests/long_tests

# What the suite undoes when it ends, however it ends: each command is run
# once, the last one added first, whether or not the others succeed.
cleanups=()
at_exit() {
    cleanups=("$1" ${cleanups[@]+"${cleanups[@]}"})
}
run_cleanups() {
    local command
    for command in ${cleanups[@]+"${cleanups[@]}"}; do
        eval "$command" || true
    done
}
trap run_cleanups EXIT
# A suite stopped by a signal ends through exit, so that what it set up on the
# system (a binfmt_misc entry, a mount) is undone too.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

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

# The test command's pool of jobs (tests/run.sh), which every suite beside
# the others shares: a FIFO, named in QV_JOBS, holding one byte for each job
# that may start. A test program's shard takes one before it starts and gives
# it back when it ends; make takes them for the builds through MAKEFLAGS (its
# jobserver, on a descriptor of its own, which it makes non-blocking: the
# suite opens the FIFO again for itself). Run alone, a suite has no pool, and
# starts its shards at once.
if [ -n "${QV_JOBS:-}" ]; then
    exec {job_pool}<>"$QV_JOBS"
fi
take_job() {
    [ -z "${job_pool:-}" ] || read -r -n 1 -u "$job_pool" _
}
give_job() {
    [ -z "${job_pool:-}" ] || printf + >&"$job_pool"
}

# Builds a configured preset (`build_preset PRESET FOLDER`): with the test
# command's pool where there is one (make is then given no number of jobs of
# its own, which would put it out of the pool), else with a job per processor.
build_preset() {
    if [ -n "${QV_JOBS:-}" ]; then
        cmake --build "$2"
    else
        cmake --build --preset "$1" -j "$jobs"
    fi
}

# Runs a GoogleTest program (`run_test_program NAME PROGRAM [ARGUMENTS]`; the
# program may come after a command that starts it, such as timeout) split into
# one shard per processor (GoogleTest's own sharding), side by side, each
# taking a job of the pool while it runs. Their output is shown shard after
# shard once all have ended. Under tests/run.sh, which sets QV_SUITE_REPORTS,
# each shard's results go into that folder as NAME-SHARD.xml, for run.sh to
# count. Fails when any shard failed.
run_test_program() {
    local name=$1 shards=$jobs shard status=0 outputs
    shift
    local pids=()
    outputs=$(mktemp -d)
    for ((shard = 0; shard < shards; shard++)); do
        take_job
        (
            code=0
            GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard \
                GTEST_OUTPUT=${QV_SUITE_REPORTS:+xml:$QV_SUITE_REPORTS/$name-$shard.xml} \
                "$@" >"$outputs/$shard" 2>&1 || code=$?
            give_job
            exit "$code"
        ) &
        pids+=($!)
    done
    for ((shard = 0; shard < shards; shard++)); do
        wait "${pids[$shard]}" || status=$?
        cat "$outputs/$shard"
    done
    rm -rf "$outputs"
    return "$status"
}

# The native test programs must be built first: bash tests/run.sh builds them
# beside the other suites and, in QV_NATIVE_BUILT, names a file that says
# "built" or "failed" once it has tried; a suite waits for it. Run alone, a
# suite needs them built already.
require_native_tests() {
    local test
    if [ -n "${QV_NATIVE_BUILT:-}" ]; then
        while [ ! -s "$QV_NATIVE_BUILT" ]; do sleep 1; done
        if [ "$(cat "$QV_NATIVE_BUILT")" != built ]; then
            echo "$suite: the native test programs did not build (see the release suite)" >&2
            exit 1
        fi
    fi
    for test in "$e2e" "$property"; do
        if [ ! -x "$test" ]; then
            echo "$suite: $test is missing; build the native tests first (bash tests/run.sh)" >&2
            exit 1
        fi
    done
}

# The 64-bit Wine loader, or nothing.
wine64_loader() {
    local loader
    loader=$(command -v wine64 || true)
    if [ -z "$loader" ] && [ -x /usr/lib/wine/wine64 ]; then loader=/usr/lib/wine/wine64; fi
    if [ -z "$loader" ]; then loader=$(command -v wine || true); fi
    echo "$loader"
}

# start_wine LOADER PREFIX [PROGRAM]: Wine for the suite, with a prefix of its
# own, so nothing depends on the home folder. The server is kept running for
# the whole suite and ended with it. LOADER makes the prefix (or brings it up
# to date) first; with PROGRAM, a quarlin.exe, it must also start it and show
# its usage text. When either fails, Wine's messages are shown.
start_wine() {
    local wine=$1
    export WINEPREFIX=$2
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml=" # no offer to install .NET or a browser engine
    # Wine takes Linux names and arguments in the locale's encoding: UTF-8, so
    # that names in any script reach the programs and come back as given.
    export LC_ALL=C.UTF-8
    wineserver=$(command -v wineserver || echo "$(dirname "$wine")/wineserver")
    local log=$WINEPREFIX.log program=${3:-}
    mkdir -p "$WINEPREFIX"
    at_exit '"$wineserver" -k 2>/dev/null'

    if ! "$wineserver" -p >"$log" 2>&1 || ! setarch -R "$wine" wineboot --init >>"$log" 2>&1 ||
        { [ -n "$program" ] &&
            [ "$(cd "$(dirname "$program")" && "$wine" "./$(basename "$program")" 2>>"$log" | head -n 1)" != \
                $'quarlin: file bytes to decimal.\r' ]; }; then
        echo "$suite: Wine could not start${program:+ $program} with $wine." >&2
        echo "Its messages (WINEPREFIX=$WINEPREFIX):" >&2
        cat "$log" >&2
        exit 1
    fi
}

# make_windows_zip BUILD SYSTEM: the zip that Windows users get, made in BUILD
# (quarlin-varnock-<version>-SYSTEM.zip, SYSTEM win64 or win32): one folder
# named as the zip, holding both programs, built for SYSTEM's processor, the
# text of use and the licence, and nothing else. It is unpacked into a fresh
# folder, removed when the suite ends; `zip` names the zip and `zip_programs`
# the unpacked folder that holds the programs.
make_windows_zip() {
    local build=$1 system=$2 unpacked listing folder program header machine expected
    (cd "$build" && rm -f ./*.zip && cpack -G ZIP >/dev/null)
    zip=$(echo "$build"/quarlin-varnock-*-"$system".zip)
    if [ ! -f "$zip" ]; then
        echo "$suite: cpack made no $build/quarlin-varnock-<version>-$system.zip" >&2
        exit 1
    fi
    unpacked=$(mktemp -d)
    at_exit "rm -rf '$unpacked'"
    (cd "$unpacked" && cmake -E tar xf "$root/$zip")
    listing=$(cd "$unpacked" && find . -type f | sort | tr '\n' ' ')
    folder=$(basename "$zip" .zip)
    if [ "$listing" != "./$folder/LICENSE.txt ./$folder/USE.txt ./$folder/quarlin.exe ./$folder/varnock.exe " ]; then
        echo "$suite: unexpected content in $zip: $listing" >&2
        exit 1
    fi
    zip_programs=$unpacked/$folder
    # The machine field of each program's PE header: x86-64 or i386.
    case $system in win64) expected=8664 ;; *) expected=014c ;; esac
    for program in quarlin varnock; do
        header=$(od -An -tu4 -j60 -N4 "$zip_programs/$program.exe" | tr -d ' ')
        machine=$(od -An -tx2 -j$((header + 4)) -N2 "$zip_programs/$program.exe" | tr -d ' ')
        if [ "$machine" != "$expected" ]; then
            echo "$suite: $program.exe in $zip is for machine $machine, not $expected" >&2
            exit 1
        fi
    done
}
