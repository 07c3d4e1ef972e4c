#!/usr/bin/env bash
# Checks that programs carry the hardening the build gives them.
#
#   bash packaging/hardening_check.sh <program>...
#
# A Linux program (ELF, x86-64 or ARM64) must be position independent (a PIE,
# or a static PIE), have its relocations done at start and made read-only
# (RELRO, BIND_NOW), a stack that cannot be executed, and, read off its `main`
# (so the program must still have its symbols: give the build's programs,
# not the stripped ones of a package), the stack protector, fortified calls
# and the first instruction of a protected branch target: ENDBR64 on x86-64
# (-fcf-protection), PACIASP or BTI on ARM64 (-mbranch-protection=standard).
# A Windows program must have ASLR (DYNAMIC_BASE, and HIGH_ENTROPY_VA when it
# is 64-bit) and DEP (NX_COMPAT).
#
# Needs readelf and objdump (binutils), and for ARM64 programs
# aarch64-linux-gnu-objdump (binutils-aarch64-linux-gnu).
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

check_elf() { # program
    local program=$1 found=() headers dynamic objdump main first
    headers=$(readelf --file-header --program-headers --wide "$program")
    dynamic=$(readelf --dynamic "$program")
    grep -qE '^ *Type: *DYN ' <<<"$headers" && grep -qE 'FLAGS_1.*\bPIE\b' <<<"$dynamic" ||
        fail "$program is not position independent"
    found+=(PIE)
    grep -q 'GNU_RELRO' <<<"$headers" || fail "$program has no RELRO segment"
    grep -qE '\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" || fail "$program is not BIND_NOW"
    found+=(RELRO BIND_NOW)
    grep -qE 'GNU_STACK.* RW  ' <<<"$headers" || fail "$program has an executable stack"
    found+=("no executable stack")

    case "$(elf_machine "$program")" in
        X86-64) objdump=objdump ;;
        AArch64) objdump=aarch64-linux-gnu-objdump ;;
        *) fail "$program: no check for $(elf_machine "$program")" ;;
    esac
    command -v "$objdump" >/dev/null || fail "$objdump is missing"
    main=$("$objdump" --disassemble=main --no-show-raw-insn "$program" | awk '/<main>:$/ { on = 1; next } on && NF')
    [ -n "$main" ] || fail "$program has no symbol main: give the unstripped program of the build"
    grep -qE '(call|bl)[[:space:]].*<__stack_chk_fail' <<<"$main" || fail "$program: main has no stack protector"
    grep -qE '(call|bl)[[:space:]].*<_*[a-z]+_chk(@plt)?>' <<<"$main" || fail "$program: main makes no fortified call"
    found+=("stack protector" "fortified calls")
    first=$(head -n 1 <<<"$main" | awk '{ print $2 }')
    case "$(elf_machine "$program"),$first" in
        X86-64,endbr64) found+=("CET (endbr64)") ;;
        AArch64,paciasp | AArch64,bti) found+=("branch protection ($first)") ;;
        *) fail "$program: main starts with '$first', not a protected branch target" ;;
    esac
    echo "$check: $program ($(elf_machine "$program")): $(join "${found[@]}")"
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
