#!/usr/bin/env bash
# Whole-program comparison: quarlin and varnock against cat, basenc, xxd, od
# and hexdump on one random input, every command timed in alternation, with
# medians, ratios to varnock, and a pass/fail line per target.
#
#   bash bench/compare.sh [MiB] [rounds]      (defaults: 256 MiB, 5 rounds)
#
# The programs are taken from build/ (bash tests/run.sh builds them), or from
# $QV_QUARLIN and $QV_VARNOCK. Needs basenc, od (coreutils), xxd, hexdump
# (bsdextrautils) and GNU time (/usr/bin/time, for peak memory).
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
quarlin=${QV_QUARLIN:-$root/build/quarlin}
varnock=${QV_VARNOCK:-$root/build/varnock}
mib=${1:-256}
rounds=${2:-5}
small_files=300
small_size=100

for tool in "$quarlin" "$varnock" cat basenc xxd od hexdump /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

echo "machine: $(nproc) cores, $(uname -sm); files in $dir"
echo "input: $mib MiB from /dev/urandom; hexdump on a sixteenth of it, its times multiplied by 16"
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$dir/in"
head -c "$((mib * 1024 * 1024 / 16))" "$dir/in" >"$dir/in16"
head -c "$((1024 * 1024))" "$dir/in" >"$dir/in1"

# Files exactly as large as each program's output, for cat to copy.
"$varnock" "$dir/in" "$dir/hex" >/dev/null
"$quarlin" "$dir/in" "$dir/dec" >/dev/null

# hexdump with these formats must write exactly what the programs write.
"$varnock" "$dir/in16" "$dir/hex16" >/dev/null
"$quarlin" "$dir/in16" "$dir/dec16" >/dev/null
hexdump -v -e '/1 "%02X "' "$dir/in16" | cmp -s - "$dir/hex16" || { echo "hexdump %02X differs from varnock" >&2; exit 1; }
hexdump -v -e '/1 "%u "' "$dir/in16" | cmp -s - "$dir/dec16" || { echo "hexdump %u differs from quarlin" >&2; exit 1; }
rm -f "$dir/hex16" "$dir/dec16"

# name | command (run by bash; stdout discarded) | factor its time is multiplied by
q() { printf '%q' "$1"; }
in=$(q "$dir/in") in16=$(q "$dir/in16") out=$(q "$dir/out")
names=() commands=() factors=()
add() { names+=("$1"); commands+=("$2"); factors+=("${3:-1}"); }
add "varnock"                     "$(q "$varnock") $in $out"
add "quarlin"                     "$(q "$quarlin") $in $out"
add "cat, varnock's output size"  "cat $(q "$dir/hex") > $out"
add "cat, quarlin's output size"  "cat $(q "$dir/dec") > $out"
add "basenc --base16"             "basenc --base16 $in > $out"
add "xxd -p"                      "xxd -p $in > $out"
add "od -An -v -tx1"              "od -An -v -tx1 $in > $out"
add "od -An -v -tu1"              "od -An -v -tu1 $in > $out"
add "hexdump '%02X ' (x16)"       "hexdump -v -e '/1 \"%02X \"' $in16 > $out" 16
add "hexdump '%u ' (x16)"         "hexdump -v -e '/1 \"%u \"' $in16 > $out" 16
add "varnock to /dev/null"        "$(q "$varnock") $in /dev/null"
add "quarlin to /dev/null"        "$(q "$quarlin") $in /dev/null"
add "basenc --base16 > /dev/null" "basenc --base16 $in > /dev/null"

# Many small files, one run each, as scripts do.
mkdir "$dir/small"
for i in $(seq 1 "$small_files"); do head -c "$small_size" /dev/urandom >"$dir/small/$i"; done
many() { # program name, or cat
    local i
    if [ "$1" = cat ]; then
        for i in $(seq 1 "$small_files"); do cat "$dir/small/$i" >"$dir/small/$i.out"; done
    else
        for i in $(seq 1 "$small_files"); do "$1" "$dir/small/$i" "$dir/small/$i.out" >/dev/null; done
    fi
}
add "varnock, $small_files files of $small_size B" "many $(q "$varnock")"
add "quarlin, $small_files files of $small_size B" "many $(q "$quarlin")"
add "cat, the same $small_files files"              "many cat"

echo "commands, each run $rounds times, in alternation (round 1: every command once, then round 2, ...):"
for i in "${!names[@]}"; do printf '  %-32s %s\n' "${names[i]}" "${commands[i]}"; done
echo "  (many P: P in out >/dev/null once for each of the $small_files files; many cat: cat in > out for each)"
echo "  times are wall-clock, from bash's \$EPOCHREALTIME around each command; outputs are deleted between runs"

declare -A times
for round in $(seq 1 "$rounds"); do
    for i in "${!commands[@]}"; do
        start=$EPOCHREALTIME
        eval "${commands[i]}" >/dev/null
        end=$EPOCHREALTIME
        rm -f "$dir/out" "$dir"/small/*.out
        times[$i]+="$(awk -v s="$start" -v e="$end" -v f="${factors[i]}" 'BEGIN { printf "%.6f", (e - s) * f }') "
    done
    echo "round $round of $rounds done"
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
declare -A med
for i in "${!names[@]}"; do med[$i]=$(median <<<"${times[$i]}"); done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

echo
echo "| command | median s | ratio to varnock |"
echo "|---|---:|---:|"
for i in "${!names[@]}"; do
    printf '| %s | %.3f | %s |\n' "${names[i]}" "${med[$i]}" "$(ratio "${med[$i]}" "${med[0]}")"
done

# Peak memory in KiB: the median of one run per round (it varies by some
# 100 KiB from run to run, with where the system places the mappings).
rss() {
    local round
    for round in $(seq 1 "$rounds"); do
        /usr/bin/time -f %M "$1" "$2" "$dir/out" 2>&1 >/dev/null | tail -n 1
        rm -f "$dir/out"
    done | tr '\n' ' ' | median
}
vr1=$(rss "$varnock" "$dir/in1") vrn=$(rss "$varnock" "$dir/in")
qr1=$(rss "$quarlin" "$dir/in1") qrn=$(rss "$quarlin" "$dir/in")
echo
echo "peak memory (max RSS, median of $rounds runs): varnock $vr1 KiB on 1 MiB, $vrn KiB on $mib MiB; quarlin $qr1 KiB on 1 MiB, $qrn KiB on $mib MiB"

echo
echo "| target | measured | limit | result |"
echo "|---|---:|---:|---|"
failed=0
check() { # name, value, limit
    local verdict=pass
    awk -v v="$2" -v l="$3" 'BEGIN { exit !(v <= l) }' || { verdict=FAIL; failed=1; }
    printf '| %s | %s | %s | %s |\n' "$1" "$2" "$3" "$verdict"
}
m() { echo "${med[$1]}"; }
check "varnock / cat of an equally large file"  "$(ratio "$(m 0)" "$(m 2)")" 1.25
check "quarlin / cat of an equally large file"  "$(ratio "$(m 1)" "$(m 3)")" 1.5
check "varnock / basenc --base16"               "$(ratio "$(m 0)" "$(m 4)")" 0.5
check "varnock / hexdump '%02X '"               "$(ratio "$(m 0)" "$(m 8)")" 0.05
check "quarlin / hexdump '%u '"                 "$(ratio "$(m 1)" "$(m 9)")" 0.05
check "varnock to /dev/null / basenc to /dev/null" "$(ratio "$(m 10)" "$(m 12)")" 0.5
for pair in "varnock $vr1 $vrn" "quarlin $qr1 $qrn"; do
    read -r name small large <<<"$pair"
    check "$name peak memory, 1 MiB input (KiB)" "$small" 4096
    check "$name peak memory, $mib MiB input (KiB)" "$large" 4096
    check "$name peak memory, difference (KiB)" "$((large > small ? large - small : small - large))" 256
done
check "varnock, $small_files runs on $small_size B files / cat" "$(ratio "$(m 13)" "$(m 15)")" 1.5
check "quarlin, $small_files runs on $small_size B files / cat" "$(ratio "$(m 14)" "$(m 15)")" 1.5
echo
if [ "$failed" = 0 ]; then echo "all targets met"; else echo "some targets missed"; fi
