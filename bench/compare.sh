#!/usr/bin/env bash
# Whole-program comparison: quarlin and varnock against cat, basenc, xxd, od
# and hexdump on one random input. Every command runs once per round, so that
# each pair being compared runs in the same round; a ratio is taken pair by
# pair within each round and the median of the rounds is quoted. The order of
# the commands changes from round to round (shuffled with a fixed seed), so
# that no command always follows the same one. Dirty data is written out
# (sync) after the inputs are made and before each timed command, so that no
# command pays for the writes of the one before it. Wall time and CPU time
# (user + system) are measured for every command. Writes the wall times as a
# bar chart, an SVG file. Exits with status 1 when a target is missed.
#
#   bash bench/compare.sh [MiB] [rounds] [chart.svg]
#       (defaults: 128 MiB, 7 rounds, build/compare.svg)
#
# The programs are taken from build/ (bash tests/run.sh builds them), or from
# $QV_QUARLIN and $QV_VARNOCK. Needs basenc, od (coreutils), xxd, hexdump
# (bsdextrautils) and GNU time (/usr/bin/time, for peak memory).
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
quarlin=${QV_QUARLIN:-$root/build/quarlin}
varnock=${QV_VARNOCK:-$root/build/varnock}
mib=${1:-128}
rounds=${2:-7}
chart=${3:-$root/build/compare.svg}
seed=27
small_files=300
small_size=100

for tool in "$quarlin" "$varnock" cat basenc xxd od hexdump sync /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
machine="${cpu:-unknown processor}, $(nproc) cores, $(uname -sm); $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $machine"
echo "input: $mib MiB from /dev/urandom; hexdump and od on a sixteenth of it, their times multiplied by 16"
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

# Many small files, one run each, as scripts do.
mkdir "$dir/small"
for i in $(seq 1 "$small_files"); do head -c "$small_size" /dev/urandom >"$dir/small/$i"; done
many() { # program, or cat
    local i
    if [ "$1" = cat ]; then
        for i in $(seq 1 "$small_files"); do cat "$dir/small/$i" >"$dir/small/$i.out"; done
    else
        for i in $(seq 1 "$small_files"); do "$1" "$dir/small/$i" "$dir/small/$i.out" >/dev/null; done
    fi
}
# The inputs and the files for cat, about 1 GB at 128 MiB, written out now:
# left dirty, they would be written back while the first commands are timed.
sync

# key | command (run by bash; standard output discarded) | factor its times are multiplied by
q() { printf '%q' "$1"; }
in=$(q "$dir/in") in16=$(q "$dir/in16") out=$(q "$dir/out")
keys=() commands=() factors=()
add() { keys+=("$1"); commands+=("$2"); factors+=("${3:-1}"); }
add cat_hex        "cat $(q "$dir/hex") > $out"
add varnock        "$(q "$varnock") $in $out"
add quarlin        "$(q "$quarlin") $in $out"
add cat_dec        "cat $(q "$dir/dec") > $out"
add varnock_null   "$(q "$varnock") $in /dev/null"
add quarlin_null   "$(q "$quarlin") $in /dev/null"
add basenc_null    "basenc --base16 $in > /dev/null"
add basenc         "basenc --base16 $in > $out"
add xxd            "xxd -p $in > $out"
add od_hex         "od -An -v -tx1 $in16 > $out" 16
add hexdump_hex    "hexdump -v -e '/1 \"%02X \"' $in16 > $out" 16
add hexdump_dec    "hexdump -v -e '/1 \"%u \"' $in16 > $out" 16
add varnock_small  "many $(q "$varnock")"
add quarlin_small  "many $(q "$quarlin")"
add cat_small      "many cat"

echo "commands, each run once per round, for $rounds counted rounds after one that is not counted; the rounds"
echo "of the fast commands first, then those of xxd, od and hexdump, then the small files'; within a series the"
echo "order is shuffled anew each round (awk's rand, seed $seed + round number; each round's order is shown):"
for i in "${!keys[@]}"; do printf '  %-14s %s\n' "${keys[i]}" "${commands[i]}"; done
echo "  (many P: P in out >/dev/null once for each of $small_files files of $small_size B; many cat: cat in > out for each)"
echo "  wall time from bash's \$EPOCHREALTIME around each command; CPU time (user + system of the"
echo "  command's processes) from bash's times; outputs are deleted after each run, and sync runs before each"
echo "  timed command (untimed)"

# Children's user + system seconds so far, from the second line of `times`
# (run in this shell, not in a subshell, which would have no children).
child_cpu() {
    awk 'NR == 2 {
        total = 0
        for (i = 1; i <= 2; i++) { split($i, t, "m"); sub("s", "", t[2]); total += t[1] * 60 + t[2] }
        printf "%.3f", total }' "$dir/times"
}

declare -A wall cputime
# Writes and removes a file as large as quarlin's output, untimed, before each
# timed command: every command then writes into memory that was just in use.
# On the virtual machines these figures were taken on, memory left unused for
# a while is handed back to the host, and the first command to write into it
# again ran several times slower.
settle() { cat "$dir/dec" >"$dir/settle"; rm -f "$dir/settle"; }
# The indexes given, in an order shuffled by a seed.
shuffled() { # seed, indexes...
    local seed=$1
    shift
    printf '%s\n' "$@" | awk -v seed="$seed" 'BEGIN { srand(seed) } { printf "%.9f %s\n", rand(), $0 }' |
        sort -g | cut -d ' ' -f 2 | tr '\n' ' '
}
# Runs the commands whose indexes are given, once per round, after one round
# that is not counted (it brings files and memory into the state every
# counted round starts from). Each round in its own order.
run_rounds() { # phase name, indexes
    local phase=$1 round i key order
    shift
    for round in $(seq 0 "$rounds"); do
        order=$(shuffled "$((seed + round))" "$@")
        for i in $order; do
            settle
            sync
            times >"$dir/times"
            cpu_before=$(child_cpu)
            start=$EPOCHREALTIME
            eval "${commands[i]}" >/dev/null
            end=$EPOCHREALTIME
            times >"$dir/times"
            cpu_after=$(child_cpu)
            rm -f "$dir/out" "$dir"/small/*.out
            [ "$round" = 0 ] && continue
            key=${keys[i]}
            wall[$key]+="$(awk -v s="$start" -v e="$end" -v f="${factors[i]}" 'BEGIN { printf "%.6f", (e - s) * f }') "
            cputime[$key]+="$(awk -v s="$cpu_before" -v e="$cpu_after" -v f="${factors[i]}" 'BEGIN { printf "%.3f", (e - s) * f }') "
        done
        order=$(for i in $order; do printf '%s ' "${keys[i]}"; done)
        if [ "$round" = 0 ]; then
            echo "$phase: warm-up round done: $order"
        else
            echo "$phase: round $round of $rounds done: $order"
        fi
    done
}
fast=() slow=() small=()
for i in "${!keys[@]}"; do
    case ${keys[i]} in
    *_small) small+=("$i") ;;
    xxd | od_* | hexdump_*) slow+=("$i") ;;
    *) fast+=("$i") ;;
    esac
done
# Three series of rounds, so that no command follows a pause of a second or
# more, or the removal of many small files: on the virtual machines these
# figures were taken on, a large write after either was several times slower
# (the memory it wrote into had to be handed back to the machine first).
run_rounds "fast commands" "${fast[@]}"
run_rounds "slow commands" "${slow[@]}"
run_rounds "small files" "${small[@]}"

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The median over the rounds of A's time divided by B's in the same round.
paired() { # table (wall or cputime), A, B
    local -n table=$1
    paste -d ' ' <(tr ' ' '\n' <<<"${table[$2]}" | grep .) <(tr ' ' '\n' <<<"${table[$3]}" | grep .) |
        awk '{ printf "%s ", ($2 > 0 ? $1 / $2 : 1e9) }' | median | awk '{ printf "%.3f", $1 }'
}

echo
echo "| command | wall s (median) | CPU s (median) |"
echo "|---|---:|---:|"
bars=()
for i in "${!keys[@]}"; do
    key=${keys[i]}
    shown=${commands[i]//$dir\//}
    shown=${shown//$root\//}
    printf '| `%s` | %.3f | %.3f |\n' "$shown" "$(median <<<"${wall[$key]}")" "$(median <<<"${cputime[$key]}")"
    case $key in *_small) group=small ;; *) group=large ;; esac
    bars+=("$group	$key	$shown	$(median <<<"${wall[$key]}")")
done

# The wall times as horizontal bars on a logarithmic scale, the two programs
# in their own colour: one SVG file, written with awk alone.
write_chart() { # file; lines "group<TAB>key<TAB>command<TAB>seconds" on standard input
    awk -F '\t' -v mib="$mib" -v rounds="$rounds" -v machine="$machine" \
        -v small="$small_files runs, one per file of $small_size B" '
    function esc(t) { gsub(/&/, "\\&amp;", t); gsub(/</, "\\&lt;", t); gsub(/>/, "\\&gt;", t); return t }
    function lg(v) { return log(v) / log(10) }
    function x(v) { return left + width * (lg(v) - low) / (high - low) }
    { group[NR] = $1; key[NR] = $2; label[NR] = $3; secs[NR] = ($4 > 0.0001 ? $4 : 0.0001); n = NR
      if (NR == 1 || secs[NR] < least) least = secs[NR]
      if (NR == 1 || secs[NR] > most) most = secs[NR] }
    END {
        low = int(lg(least)); if (10 ^ low > least) low--
        high = int(lg(most)); if (10 ^ high < most) high++
        if (high == low) high++
        left = 330; width = 420; row = 22; top = 86
        groups = 0; for (i = 1; i <= n; i++) if (i == 1 || group[i] != group[i - 1]) groups++
        bottom = top + (n + groups) * row; h = bottom + 56
        printf "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"820\" height=\"%d\" viewBox=\"0 0 820 %d\" font-family=\"sans-serif\" font-size=\"12\">\n", h, h
        printf "<rect width=\"820\" height=\"%d\" fill=\"#ffffff\"/>\n", h
        printf "<text x=\"10\" y=\"20\" font-size=\"14\" font-weight=\"bold\">quarlin and varnock against cat, basenc, xxd, od and hexdump: wall time</text>\n"
        printf "<text x=\"10\" y=\"38\">the median of %d rounds, in seconds on a logarithmic scale: shorter is faster</text>\n", rounds
        printf "<text x=\"10\" y=\"54\">od and hexdump ran on a sixteenth of the input, their times multiplied by 16</text>\n"
        printf "<text x=\"10\" y=\"70\" fill=\"#555555\">%s</text>\n", esc(machine)
        for (d = low; d <= high; d++) {
            printf "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#dddddd\"/>\n", x(10 ^ d), top, x(10 ^ d), bottom
            printf "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" fill=\"#555555\">%g s</text>\n", x(10 ^ d), bottom + 16, 10 ^ d
        }
        y = top
        for (i = 1; i <= n; i++) {
            if (i == 1 || group[i] != group[i - 1]) {
                y += row
                printf "<text x=\"10\" y=\"%d\" font-weight=\"bold\">%s</text>\n", y - 6,
                    (group[i] == "small" ? esc(small) : "an input of " mib " MiB")
            }
            ours = (key[i] ~ /^(quarlin|varnock)/)
            printf "<text x=\"%d\" y=\"%d\" text-anchor=\"end\" font-family=\"monospace\" font-size=\"11\">%s</text>\n", left - 8, y + 14, esc(label[i])
            printf "<rect x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"15\" fill=\"%s\"/>\n", left, y + 3, x(secs[i]) - left, (ours ? "#c2410c" : "#64748b")
            printf "<text x=\"%.1f\" y=\"%d\">%.3f s</text>\n", x(secs[i]) + 5, y + 14, secs[i]
            y += row
        }
        printf "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"12\" fill=\"#c2410c\"/><text x=\"%d\" y=\"%d\">quarlin, varnock</text>\n", left, h - 22, left + 16, h - 12
        printf "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"12\" fill=\"#64748b\"/><text x=\"%d\" y=\"%d\">the other tools</text>\n", left + 140, h - 22, left + 156, h - 12
        print "</svg>"
    }' >"$1"
}
mkdir -p "$(dirname "$chart")"
printf '%s\n' "${bars[@]}" | write_chart "$chart"
echo
echo "chart of the wall times: $chart"

# Peak memory in KiB: the median of one run per round.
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
echo "| target | what it compares, and why | measured | limit | result |"
echo "|---|---|---:|---:|---|"
failed=0
check() { # name, why, value, limit
    local verdict=pass
    awk -v v="$3" -v l="$4" 'BEGIN { exit !(v <= l) }' || { verdict=FAIL; failed=1; }
    printf '| %s | %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4" "$verdict"
}
check "varnock / basenc, to /dev/null, CPU" "the conversion's own cost against the standard hex encoder" \
    "$(paired cputime varnock_null basenc_null)" 0.2
check "quarlin / basenc, to /dev/null, CPU" "the same for decimal texts" "$(paired cputime quarlin_null basenc_null)" 0.3
check "varnock / cat, wall" "writing a file as large as the output is the floor" "$(paired wall varnock cat_hex)" 1.2
check "quarlin / cat, wall" "the same for decimal texts" "$(paired wall quarlin cat_dec)" 1.3
check "varnock / hexdump '%02X ', wall" "the general tool that writes the same bytes" "$(paired wall varnock hexdump_hex)" 0.02
check "quarlin / hexdump '%u ', wall" "the same for decimal texts" "$(paired wall quarlin hexdump_dec)" 0.02
for pair in "varnock $vr1 $vrn" "quarlin $qr1 $qrn"; do
    read -r name small large <<<"$pair"
    check "$name peak memory, 1 MiB input (KiB)" "memory is small..." "$small" 4096
    check "$name peak memory, $mib MiB input (KiB)" "...and does not grow with the input" "$large" 4096
    check "$name peak memory, difference (KiB)" "flat in the input's size" "$((large > small ? large - small : small - large))" 256
done
check "varnock, $small_files runs on $small_size B files / cat, wall" "start-up cost, for scripts that convert many small files" \
    "$(paired wall varnock_small cat_small)" 1.5
check "quarlin, $small_files runs on $small_size B files / cat, wall" "the same" "$(paired wall quarlin_small cat_small)" 1.5
echo
echo "for reference, median ratios pair by pair: varnock / basenc --base16 to a file, wall $(paired wall varnock basenc);" \
    "varnock / xxd -p, wall $(paired wall varnock xxd); varnock / od -tx1, wall $(paired wall varnock od_hex)"
echo
if [ "$failed" = 0 ]; then
    echo "all targets met"
else
    echo "some targets missed"
    exit 1
fi
