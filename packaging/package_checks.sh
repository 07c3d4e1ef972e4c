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

# The Linux architectures release files are made for, by their Debian names:
# the GNU triplet of Debian's cross compilers and of their system root
# (/usr/<triplet>), the processor (`uname -m`; the portable archive and the
# RPM package are named after it) and the qemu-user program that runs their
# programs on another.
linux_architectures=(
    "amd64 x86_64-linux-gnu x86_64 qemu-x86_64"
    "arm64 aarch64-linux-gnu aarch64 qemu-aarch64"
    "armhf arm-linux-gnueabihf armv7l qemu-arm"
    "armel arm-linux-gnueabi armv5tel qemu-arm"
    "i386 i686-linux-gnu i686 qemu-i386"
    "ppc64el powerpc64le-linux-gnu ppc64le qemu-ppc64le"
    "s390x s390x-linux-gnu s390x qemu-s390x"
    "riscv64 riscv64-linux-gnu riscv64 qemu-riscv64"
    "mips64el mips64el-linux-gnuabi64 mips64el qemu-mips64el"
)

# architecture NAME: sets `arch`, `triplet`, `processor` and `qemu` for the
# architecture of that Debian name or processor; fails for any other.
architecture() {
    local line
    for line in "${linux_architectures[@]}"; do
        read -r arch triplet processor qemu <<<"$line"
        if [ "$1" = "$arch" ] || [ "$1" = "$processor" ]; then return 0; fi
    done
    fail "no Linux architecture named $1"
}

# The GNU triplet and the processor of an architecture (named as above).
triplet_of() { local arch triplet processor qemu; architecture "$1"; echo "$triplet"; }
processor_of() { local arch triplet processor qemu; architecture "$1"; echo "$processor"; }

# The architecture of an ELF program, by its Debian name, read off its header:
# its machine, word size and byte order, and for 32-bit ARM its floating-point
# calling convention (armhf passes values in floating-point registers).
elf_arch() {
    local header class data machine flags
    header=$(LC_ALL=C readelf -h "$1" 2>/dev/null) || fail "$1 is no ELF file"
    class=$(sed -n 's/^ *Class: *//p' <<<"$header")
    data=$(sed -n 's/^ *Data: *//p' <<<"$header")
    machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
    flags=$(sed -n 's/^ *Flags: *//p' <<<"$header")
    case "$machine|$class|$data" in
        "Advanced Micro Devices X86-64|ELF64|"*little*) echo amd64 ;;
        "AArch64|ELF64|"*little*) echo arm64 ;;
        "ARM|ELF32|"*little*)
            case $flags in
                *hard-float*) echo armhf ;;
                *soft-float*) echo armel ;;
                *) fail "$1: a 32-bit ARM program of neither floating-point convention ($flags)" ;;
            esac ;;
        "Intel 80386|ELF32|"*little*) echo i386 ;;
        "PowerPC64|ELF64|"*little*) echo ppc64el ;;
        "IBM S/390|ELF64|"*big*) echo s390x ;;
        "RISC-V|ELF64|"*little*) echo riscv64 ;;
        "MIPS R3000|ELF64|"*little*) echo mips64el ;;
        *) fail "$1 is a program of no architecture built here ($machine, $class, $data)" ;;
    esac
}

# Whether an ELF program is linked statically (asks for no loader).
is_static() {
    ! LC_ALL=C readelf --program-headers "$1" | grep -q 'INTERP'
}

# The launcher that runs an ELF program here, on one line: nothing for the
# build machine's own architecture, and for a 32-bit x86 program where the
# kernel runs it as it is (tests/run_i386.sh says); tests/run_i386.sh for
# another 32-bit x86 program; else qemu-user's program for it (which finds a
# C library where QEMU_LD_PREFIX says, when the program needs one). Fails when
# there is none.
launcher_for() {
    local arch triplet processor qemu way
    architecture "$(elf_arch "$1")"
    [ "$processor" = "$(uname -m)" ] && return 0
    if [ "$arch" = i386 ] && [ "$(uname -m)" = x86_64 ]; then
        way=$("$packaging_root/tests/run_i386.sh" --way)
        if [ "$way" = native ] || { [ "$way" = loader ] && is_static "$1"; }; then return 0; fi
        echo "$packaging_root/tests/run_i386.sh"
        return 0
    fi
    command -v "$qemu" >/dev/null || fail "no $qemu to run $1 (Debian package qemu-user)"
    echo "$qemu"
}

# The project's sources, above packaging/.
packaging_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# lintian_clean DEB: Debian's policy checker finds no error and no warning in
# the package (information tags may stay), and no hardening missing from its
# programs.
lintian_clean() {
    local deb=$1 out status=0
    command -v lintian >/dev/null || fail "lintian is not installed (Debian package lintian)"
    out=$(lintian --display-info --fail-on error,warning "$deb" 2>&1) || status=$?
    printf '%s\n' "$out"
    if [ "$status" -ne 0 ] || grep -qE '^[EW]: ' <<<"$out"; then
        fail "lintian reports errors or warnings in $deb (status $status)"
    fi
    if grep -q ': hardening-' <<<"$out"; then fail "lintian finds the programs of $deb without some hardening"; fi
}
