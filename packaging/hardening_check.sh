#!/usr/bin/env bash
# Checks that programs carry the hardening the build gives them.
#
#   bash packaging/hardening_check.sh <program>...
#
# A Linux program (ELF, of any architecture built) must be position
# independent (a PIE, or a static PIE), have its relocations done at start and
# made read-only (RELRO, BIND_NOW), a stack that cannot be executed, and, read
# off its `main` (so the program must still have its symbols: give the build's
# programs, not the stripped ones of a package), the stack protector, fortified
# calls and the first instruction of a protected branch target: ENDBR64 or
# ENDBR32 on x86 (-fcf-protection), PACIASP or BTI on ARM64
# (-mbranch-protection=standard). What an architecture has no way to give
# (listed below) it may lack, and the check names it.
# A Windows program must have ASLR (DYNAMIC_BASE, and HIGH_ENTROPY_VA when it
# is 64-bit) and DEP (NX_COMPAT).
#
# Needs readelf and objdump (binutils), and for another architecture's
# programs its cross objdump (binutils-<triplet>, which comes with the cross
# compiler).
set -euo pipefail
cd "$(dirname "$0")/.."
check="hardening"
source packaging/package_checks.sh

[ "$#" -gt 0 ] || fail "name the programs to check"
export LC_ALL=C

join() { # words...: one line, separated by commas
    local line=$1
    shift
    for word in "$@"; do line+=", $word"; done
    echo "$line"
}

# What the programs of some architectures lack, for want of it in the compiler
# or the C library of Debian 12 (cmake/hardening.cmake says more), is the
# `gaps` field of their line in cmake/linux_architectures.txt: a protected
# branch target at the start of each function (branch-protection: GCC 12
# marks them on x86 and ARM64 only), and for the portable archive's static
# programs static PIE (static-pie: Debian's C library has no rcrt1.o for
# these).
may_lack() { # what, the architecture's gaps
    [[ ",$2," == *",$1,"* ]]
}

# The calls of a disassembled function, each as "call <symbol>". MIPS code
# calls through the global offset table (`ld t9,<offset>(gp)`, then `jalr
# t9`): readelf -A lists its entries, each with the symbol it names or the
# address it holds, whose symbol nm names.
calls_in() { # program, arch, the prefix of its binutils' names, disassembly
    if [ "$2" = mips64el ]; then
        awk 'FILENAME == ARGV[1] { symbol[$1] = $3; next }
             FILENAME == ARGV[2] {
                 if ($2 !~ /^-?[0-9]+\(gp\)$/) next
                 if (NF >= 7 && $5 == "FUNC") entry[$2] = $NF
                 else if ($3 in symbol) entry[$2] = symbol[$3]
                 next
             }
             match($0, /t9,-?[0-9]+\(gp\)/) {
                 access = substr($0, RSTART + 3, RLENGTH - 3)
                 if (access in entry) print "call <" entry[access] ">"
             }' <("${3}nm" --defined-only "$1") <(readelf -A "$1") <(printf '%s\n' "$4")
    else
        printf '%s\n' "$4" | sed -nE 's/.*[[:space:]](call|bl|blx|brasl|jal|jalr)[[:space:]].*(<[^>]*>).*/call \2/p' |
            sed -E 's/<[0-9a-f]+\.plt_call\./</; s/(@plt|@@?GLIBC_[0-9.]+)>/>/; s/\+0x[0-9a-f]+>/>/'
    fi
}

check_elf() { # program
    local program=$1 found=() lacks=() arch triplet processor qemu elf preset suite rpm gaps headers dynamic objdump main calls first static
    arch=$(elf_arch "$program")
    architecture "$arch"
    headers=$(readelf --file-header --program-headers --wide "$program")
    dynamic=$(readelf --dynamic "$program")
    static=
    if ! grep -q 'INTERP' <<<"$headers"; then static=yes; fi
    if grep -qE '^ *Type: *DYN ' <<<"$headers" && grep -qE 'FLAGS_1.*\bPIE\b' <<<"$dynamic"; then
        found+=(PIE)
    elif [ -n "$static" ] && grep -qE '^ *Type: *EXEC ' <<<"$headers" && may_lack static-pie "$gaps"; then
        lacks+=("static PIE")
    else
        fail "$program is not position independent"
    fi
    grep -q 'GNU_RELRO' <<<"$headers" || fail "$program has no RELRO segment"
    found+=(RELRO)
    # A static program that is no PIE has no relocations to do but its own, at start.
    if [ -z "$static" ] || [ "${found[0]}" = PIE ]; then
        grep -qE '\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" || fail "$program is not BIND_NOW"
        found+=(BIND_NOW)
    fi
    grep -qE 'GNU_STACK.* RW  ' <<<"$headers" || fail "$program has an executable stack"
    found+=("no executable stack")

    objdump=objdump
    [ "$processor" = "$(uname -m)" ] || objdump=$triplet-objdump
    command -v "$objdump" >/dev/null || fail "$objdump is missing (Debian package binutils-$triplet)"
    main=$("$objdump" --disassemble=main --no-show-raw-insn "$program" | awk '/<main>:$/ { on = 1; next } on && NF')
    [ -n "$main" ] || fail "$program has no symbol main: give the unstripped program of the build"
    calls=$(calls_in "$program" "$arch" "${objdump%objdump}" "$main")
    grep -qE 'call <__stack_chk_fail' <<<"$calls" || fail "$program: main has no stack protector"
    grep -qE 'call <_*[a-z]+_chk>' <<<"$calls" || fail "$program: main makes no fortified call"
    found+=("stack protector" "fortified calls")
    first=$(head -n 1 <<<"$main" | awk '{ print $2 }')
    case "$arch,$first" in
        amd64,endbr64 | i386,endbr32) found+=("CET ($first)") ;;
        arm64,paciasp | arm64,bti) found+=("branch protection ($first)") ;;
        *)
            may_lack branch-protection "$gaps" ||
                fail "$program: main starts with '$first', not a protected branch target"
            lacks+=("branch protection") ;;
    esac
    echo "$check: $program ($arch): $(join "${found[@]}")${lacks[*]:+; lacks $(join "${lacks[@]}")}"
}

check_pe() { # program
    local program=$1 header flags wanted flag
    header=$(objdump -p "$program")
    flags=$(sed -n '/^DllCharacteristics/,/^SizeOfStackReserve/p' <<<"$header")
    wanted=(DYNAMIC_BASE NX_COMPAT)
    if grep -qE '^Magic.*PE32\+' <<<"$header"; then wanted+=(HIGH_ENTROPY_VA); fi
    for flag in "${wanted[@]}"; do
        grep -qw "$flag" <<<"$flags" || fail "$program lacks $flag"
    done
    echo "$check: $program (Windows $(grep -oE 'PE32\+?' <<<"$header" | head -n 1)): $(join "${wanted[@]}")"
}

for program in "$@"; do
    [ -f "$program" ] || fail "no program $program"
    case "$(head -c 4 "$program" | od -An -c | tr -d ' ')" in
        177ELF) check_elf "$program" ;;
        MZ*) check_pe "$program" ;;
        *) fail "$program is neither an ELF nor a Windows program" ;;
    esac
done
