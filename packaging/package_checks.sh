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

# The project's sources, above packaging/.
packaging_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The Linux architectures the programs are built for, one line of
# cmake/linux_architectures.txt each (its head says what each field is).
linux_architectures=()
while read -r line; do
    case $line in '' | '#'*) continue ;; esac
    linux_architectures+=("$line")
done <"$packaging_root/cmake/linux_architectures.txt"

# architecture NAME: sets `arch`, `triplet`, `processor`, `qemu`, `elf`,
# `preset`, `suite`, `rpm` and `gaps` (the fields of the list) for the
# architecture of that Debian name or processor; fails for any other.
architecture() {
    local line
    for line in "${linux_architectures[@]}"; do
        read -r arch triplet processor qemu elf preset suite rpm gaps <<<"$line"
        if [ "$1" = "$arch" ] || [ "$1" = "$processor" ]; then return 0; fi
    done
    fail "no Linux architecture named $1"
}

# The Debian names of the architectures whose field FIELD (a name of
# `architecture`'s) is VALUE, one a line, in the list's order.
architectures_where() { # field, value
    local line arch triplet processor qemu elf preset suite rpm gaps
    for line in "${linux_architectures[@]}"; do
        read -r arch triplet processor qemu elf preset suite rpm gaps <<<"$line"
        if [ "${!1}" = "$2" ]; then echo "$arch"; fi
    done
}

# The architectures cross-built here: every one but the build machine's own
# (whose preset is release), one a line, in the list's order.
cross_architectures() {
    local line arch triplet processor qemu elf preset suite rpm gaps
    for line in "${linux_architectures[@]}"; do
        read -r arch triplet processor qemu elf preset suite rpm gaps <<<"$line"
        if [ "$preset" != release ]; then echo "$arch"; fi
    done
}

# The GNU triplet, the processor and the preset of an architecture (named as above).
triplet_of() { local arch triplet processor qemu elf preset suite rpm gaps; architecture "$1"; echo "$triplet"; }
processor_of() { local arch triplet processor qemu elf preset suite rpm gaps; architecture "$1"; echo "$processor"; }
preset_of() { local arch triplet processor qemu elf preset suite rpm gaps; architecture "$1"; echo "$preset"; }

# The architecture of an ELF program, by its Debian name, read off its header
# as the list's `elf` field gives it: its machine number, word size and byte
# order, and for 32-bit ARM its floating-point calling convention (armhf
# passes values in floating-point registers, armel in core registers).
elf_arch() {
    local ident size order machine float line arch triplet processor qemu elf preset suite rpm gaps
    read -r -a ident < <(od -An -tu1 -N20 "$1" 2>/dev/null | tr '\n' ' ')
    if [ "${#ident[@]}" -ne 20 ] || [ "${ident[*]:0:4}" != "127 69 76 70" ]; then fail "$1 is no ELF file"; fi
    case ${ident[4]} in 1) size=32 ;; 2) size=64 ;; *) fail "$1 has an ELF class of ${ident[4]}" ;; esac
    case ${ident[5]} in
        1) order=little machine=$((ident[18] + 256 * ident[19])) ;;
        2) order=big machine=$((256 * ident[18] + ident[19])) ;;
        *) fail "$1 has an ELF byte order of ${ident[5]}" ;;
    esac
    case $(LC_ALL=C readelf -h "$1" 2>/dev/null | sed -n 's/^ *Flags: *//p') in
        *hard-float*) float=hard ;;
        *soft-float*) float=soft ;;
        *) float= ;;
    esac
    for line in "${linux_architectures[@]}"; do
        read -r arch triplet processor qemu elf preset suite rpm gaps <<<"$line"
        if [ "$elf" = "$machine/$size/$order" ] || [ "$elf" = "$machine/$size/$order/$float" ]; then
            echo "$arch"
            return 0
        fi
    done
    fail "$1 is a program of no architecture built here (ELF machine $machine, $size-bit, $order-endian${float:+, $float-float})"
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
    local arch triplet processor qemu elf preset suite rpm gaps way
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
