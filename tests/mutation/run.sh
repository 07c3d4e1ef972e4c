#!/usr/bin/env bash
# The mutation round: puts each small fault of a table into a copy of the
# sources, alone, rebuilds the copy and runs the suites the table names for it;
# a fault that makes a suite fail is killed, one that passes them all survived.
# The work tree itself is never changed. Not part of tests/run.sh: each fault
# is a rebuild and a run of its suites (an hour or so for the whole table on a
# 2-core machine).
#
#   bash tests/mutation/run.sh [TABLE] [PATTERN]
#
# TABLE (tests/mutation/mutations.txt by default) holds one fault a line:
#   FILE | ORIGINAL | MUTATED | SUITES
# FILE is relative to the top folder; ORIGINAL must occur in it exactly once,
# and is replaced by MUTATED (both taken as they are, between the separators
# " | ", without their outer spaces; \| stands for a | inside them). SUITES,
# separated by spaces and run in that order, are any of:
#   unit      the unit tests of the release build (value texts, renderers, chooser, driver)
#   e2e       the end-to-end tests of the release build
#   fault     the fault tests (a preloaded library fails the programs' calls)
#   property  the random inputs at every buffer edge
#   levels    the processor-level suite (tests/run_cpu_levels.sh)
#   windows   the Windows suite under Wine (tests/run_windows.sh)
# Lines that start with # and empty lines are left out, and so is, with a
# note, a fault whose original text no longer occurs exactly once. Only the
# lines whose text holds PATTERN run, when it is given.
#
# The copy and its builds are kept in build-mutation/ (the copy in src/), or
# the folder QV_MUTATION_DIR names (two rounds can then run side by side), so
# a second round rebuilds only what changed. Each suite stops at its first
# failure. Per fault it prints the file and line, the fault, and "killed by
# SUITE" or "SURVIVED"; at the end the score. The logs of each fault are in
# build-mutation/logs/ (by the line of the table). Exit status 0 whatever
# survived; 1 when the copy does not build before any fault is put in, or a
# line of the table does not have its four fields.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
table=${1:-tests/mutation/mutations.txt}
pattern=${2:-}
work=${QV_MUTATION_DIR:-build-mutation}
[[ $work == /* ]] || work=$root/$work
copy=$work/src
logs=$work/logs
jobs=2
mkdir -p "$copy" "$logs"

# The copy: every file git knows of, or would (not the ignored builds), with
# only the files whose content differs written again, so that the copy's
# builds stay up to date.
sync_copy() {
    local file
    while IFS= read -r -d '' file; do
        [ -f "$file" ] || continue
        if ! cmp -s "$file" "$copy/$file"; then
            mkdir -p "$copy/$(dirname "$file")"
            cp "$file" "$copy/$file"
        fi
    done < <(git ls-files -z -co --exclude-standard)
}

# Builds what the suites run: the release programs and unit tests and, for the
# Windows suite, the Windows programs. The test programs that run the built
# programs keep their first build: they are the checks, not what is checked.
build() { # suites...
    local suites=" $* "
    if [[ $suites != " windows " ]]; then
        (cd "$copy" && cmake --build --preset release -j "$jobs" --target quarlin varnock unit_tests chosen_renderer) ||
            return 1
    fi
    if [[ $suites == *" windows "* ]]; then
        (cd "$copy" && cmake --build --preset windows -j "$jobs") || return 1
    fi
}

# Runs one suite in the copy; its status.
run_suite() { # suite
    local gtest=(--gtest_brief=1 --gtest_fail_fast)
    case $1 in
    unit) timeout 600 "$copy/build/tests/unit_tests" "${gtest[@]}" ;;
    e2e) timeout 600 "$copy/build/tests/end_to_end_tests" "${gtest[@]}" ;;
    fault) timeout 600 "$copy/build/tests/fault_tests" "${gtest[@]}" ;;
    property) timeout 600 "$copy/build/tests/property_tests" "${gtest[@]}" ;;
    levels) (cd "$copy" && GTEST_FAIL_FAST=1 timeout 900 bash tests/run_cpu_levels.sh) ;;
    windows) (cd "$copy" && GTEST_FAIL_FAST=1 timeout 900 bash tests/run_windows.sh) ;;
    *) echo "unknown suite $1" >&2; return 2 ;;
    esac
}

# The fields of a table line, split at " | " but not at "\|".
split_line() { # line
    python3 -c '
import re, sys
fields = [f.replace("\\|", "|").strip() for f in re.split(r"(?<!\\) \| ", sys.argv[1])]
if len(fields) != 4: sys.exit(1)
for f in fields: sys.stdout.write(f + "\0")' "$1"
}

# Replaces the one occurrence of ORIGINAL in FILE by MUTATED; prints the line
# it is on. Fails when ORIGINAL does not occur exactly once.
mutate() { # file original mutated
    python3 -c '
import sys
path, original, mutated = sys.argv[1:4]
text = open(path, encoding="utf-8").read()
if text.count(original) != 1:
    sys.exit("%s: the original text occurs %d times" % (path, text.count(original)))
at = text.index(original)
open(path, "w", encoding="utf-8").write(text.replace(original, mutated))
print(text.count("\n", 0, at) + 1)' "$copy/$1" "$2" "$3"
}

restore() { # file
    cp "$root/$1" "$copy/$1"
    touch "$copy/$1"
}

sync_copy
echo "Mutation round: $(git rev-parse --short HEAD)$([ -z "$(git status --porcelain)" ] || echo ' with changes'), $(date -u '+%Y-%m-%d %H:%M UTC')"
# The copy's builds, before any fault is put in.
if [ ! -f "$copy/build/CMakeCache.txt" ]; then
    (cd "$copy" && cmake --preset release >"$logs/configure.log" 2>&1) || { cat "$logs/configure.log"; exit 1; }
fi
# Everything but the long test, which no fault here needs.
if ! (cd "$copy" && cmake --build --preset release -j "$jobs" --target quarlin varnock unit_tests chosen_renderer \
    end_to_end_tests property_tests fault_tests fault_shim) >"$logs/build.log" 2>&1; then
    tail -n 40 "$logs/build.log"
    exit 1
fi
if grep -v '^#' "$table" | grep -F -- "$pattern" | grep -q ' windows *$\| windows '; then
    if [ ! -f "$copy/build-windows/CMakeCache.txt" ]; then
        (cd "$copy" && cmake --preset windows >>"$logs/configure.log" 2>&1) || { cat "$logs/configure.log"; exit 1; }
    fi
fi

total=0
killed=0
survivors=()
line_number=0
while IFS= read -r line || [ -n "$line" ]; do
    line_number=$((line_number + 1))
    [[ -z ${line// /} || $line == \#* ]] && continue
    [ -n "$pattern" ] && [[ $line != *"$pattern"* ]] && continue
    fields=()
    while IFS= read -r -d '' field; do fields+=("$field"); done < <(split_line "$line")
    if [ "${#fields[@]}" -ne 4 ]; then
        echo "$table:$line_number: not FILE | ORIGINAL | MUTATED | SUITES" >&2
        exit 1
    fi
    file=${fields[0]} original=${fields[1]} mutated=${fields[2]}
    read -r -a suites <<<"${fields[3]}"
    log=$logs/$line_number.log
    # A fault whose original text is gone (the code changed) is reported and left out.
    if ! at=$(mutate "$file" "$original" "$mutated" 2>"$log"); then
        echo "$table:$line_number: left out: $(cat "$log")"
        continue
    fi
    where="$file:$at"
    started=$SECONDS
    total=$((total + 1))
    verdict=SURVIVED
    if ! build "${suites[@]}" >>"$log" 2>&1; then
        verdict="does not build"
    else
        for suite in "${suites[@]}"; do
            if ! run_suite "$suite" >>"$log" 2>&1; then
                verdict="killed by $suite"
                break
            fi
        done
    fi
    restore "$file"
    printf '%-40s %-24s %4d s  %s\n' "$where" "$verdict" $((SECONDS - started)) "$mutated"
    case $verdict in
    killed*) killed=$((killed + 1)) ;;
    SURVIVED) survivors+=("$where") ;;
    *) total=$((total - 1)) ;; # a fault that does not build is no test of the suites
    esac
done <"$table"
# Put back into the builds what the last fault changed.
if [ -f "$copy/build-windows/CMakeCache.txt" ]; then build unit windows; else build unit; fi >/dev/null 2>&1 || true

echo "Score: $killed of $total faults killed${survivors[*]:+; survived: ${survivors[*]}}"
