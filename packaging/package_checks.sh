# What the checks of the release files share; sourced by them after they set
# `check`, the name their messages start with.

fail() { echo "$check: $*" >&2; exit 1; }

# The text each program writes for the three bytes 00 0A FF.
expected_text() {
    case $1 in
        quarlin) printf '0 10 255 ' ;;
        varnock) printf '00 0A FF ' ;;
        *) fail "no expected text for $1" ;;
    esac
}

# converts_three_bytes <folder> <program name> <command>...: writes the bytes
# 00 0A FF to <folder>/three, runs the command (the program, perhaps after a
# launcher) in that folder as `<command>... three <name>.out`, and checks that
# it printed exactly the line "Source eof" and wrote the program's text.
converts_three_bytes() {
    local folder=$1 name=$2 console status=0
    shift 2
    printf '\000\012\377' >"$folder/three"
    rm -f "$folder/$name.out"
    console=$(cd "$folder" && "$@" three "$name.out" && echo .) || status=$?
    [ "$status" -eq 0 ] || fail "$name exited with status $status ($*)"
    [ "$console" = $'Source eof\n.' ] || fail "$name printed '${console%.}', not 'Source eof' and a line end ($*)"
    cmp -s "$folder/$name.out" <(expected_text "$name") ||
        fail "$name wrote '$(cat "$folder/$name.out")', not '$(expected_text "$name")' ($*)"
}

# The ELF machine of a program, as readelf names it: "X86-64" or "AArch64".
elf_machine() {
    LC_ALL=C readelf -h "$1" | sed -n 's/^ *Machine: *//p' |
        sed -e 's/Advanced Micro Devices X86-64/X86-64/'
}

# The launcher that runs a program of this ELF machine here: nothing for the
# build machine's own, qemu-aarch64 for ARM64 (with QEMU_LD_PREFIX for a C
# library, when it needs one). Fails when there is none.
launcher_for() {
    case "$(elf_machine "$1"),$(uname -m)" in
        X86-64,x86_64 | AArch64,aarch64) ;;
        AArch64,*)
            command -v qemu-aarch64 >/dev/null || fail "no qemu-aarch64 to run $1 (Debian package qemu-user)"
            echo qemu-aarch64 ;;
        *) fail "cannot run $1 ($(elf_machine "$1")) on $(uname -m)" ;;
    esac
}
