#!/usr/bin/env bash
# Checks Debian packages of any architecture built here, without installing
# them: each is named quarlin-varnock_<version>-1_<arch>.deb, its
# Architecture field is <arch> and both programs in it are of that
# architecture; they need the C library and its loader alone, and the package
# depends on libc6 at the newest C library symbol version they use; it holds
# the programs, their pages and the files Debian asks for, and nothing else;
# lintian finds no error, no warning and no hardening missing; unpacked, both
# programs convert a file (under qemu-user, or tests/run_i386.sh, for another
# architecture's, with the C library of its cross system root).
#
#   bash packaging/deb_check.sh package.deb...
#
# Needs dpkg-deb, lintian and binutils, and for another architecture's
# package Debian's cross binutils (binutils-<triplet>, which come with the
# cross compiler), its C library (libc6-<arch>-cross) and qemu-user.
set -euo pipefail
# The packages as named from where this was started.
debs=()
for deb in "$@"; do debs+=("$(realpath -m -- "$deb")"); done
cd "$(dirname "$0")/.."
check="Debian package"
source packaging/package_checks.sh

[ "${#debs[@]}" -gt 0 ] || fail "name the packages to check"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check_deb() { # package.deb
    local deb=$1 name version arch triplet processor qemu elf preset suite rpm gaps objdump unpacked program needed glibc depends listing expected
    [ -f "$deb" ] || fail "no package $deb"
    name=$(basename "$deb")
    [[ $name =~ ^quarlin-varnock_([^_]+)_([a-z0-9]+)\.deb$ ]] || fail "$deb is not named quarlin-varnock_<version>_<arch>.deb"
    version=${BASH_REMATCH[1]}
    architecture "${BASH_REMATCH[2]}"
    [ "$(dpkg-deb -f "$deb" Package)" = quarlin-varnock ] || fail "$name is the package $(dpkg-deb -f "$deb" Package)"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$name is version $(dpkg-deb -f "$deb" Version)"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
        fail "$name has the Architecture $(dpkg-deb -f "$deb" Architecture), not $arch"

    listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort | tr '\n' ' ')
    expected="./usr/bin/quarlin ./usr/bin/varnock ./usr/share/doc/quarlin-varnock/changelog.Debian.gz"
    expected+=" ./usr/share/doc/quarlin-varnock/copyright ./usr/share/lintian/overrides/quarlin-varnock"
    expected+=" ./usr/share/man/man1/quarlin.1.gz ./usr/share/man/man1/varnock.1.gz "
    [ "$listing" = "$expected" ] || fail "$name holds: $listing"

    unpacked=$work/$name
    mkdir "$unpacked"
    dpkg-deb -x "$deb" "$unpacked"
    objdump=objdump
    [ "$arch" = "$(dpkg --print-architecture 2>/dev/null)" ] || objdump=$triplet-objdump
    command -v "$objdump" >/dev/null || fail "no $objdump to read the programs of $name (Debian package binutils-$triplet)"
    for program in quarlin varnock; do
        [ "$(elf_arch "$unpacked/usr/bin/$program")" = "$arch" ] ||
            fail "usr/bin/$program of $name is a program of $(elf_arch "$unpacked/usr/bin/$program"), not $arch"
    done

    # The C library and its loader (which holds the stack protector's canary
    # on some architectures): both libc6's, and nothing else.
    needed=$(for program in quarlin varnock; do
        "$objdump" -p "$unpacked/usr/bin/$program" | awk '$1 == "NEEDED" { print $2 }'
    done | sort -u | grep -vxE 'libc\.so\.6|ld(64|-linux)?[-a-z0-9_]*\.so\.[0-9]+' | tr '\n' ' ' || true)
    [ -z "$needed" ] || fail "the programs of $name need $needed, and the package names libc6 only"
    glibc=$(for program in quarlin varnock; do
        "$objdump" -T "$unpacked/usr/bin/$program" | grep -o 'GLIBC_[0-9.]*'
    done | sed 's/GLIBC_//' | sort -uV | tail -n 1)
    depends=$(dpkg-deb -f "$deb" Depends)
    [ "$depends" = "libc6 (>= $glibc)" ] ||
        fail "$name: Depends: $depends, but its programs use C library symbols of $glibc"

    # Its information tags are shown only when it fails.
    (lintian_clean "$deb") >"$work/$name.lintian" || { cat "$work/$name.lintian"; exit 1; }

    for program in quarlin varnock; do
        QEMU_LD_PREFIX=/usr/$triplet converts_three_bytes "$unpacked" "$program" \
            $(launcher_for "$unpacked/usr/bin/$program") "$unpacked/usr/bin/$program"
    done
    echo "$check: $name ($arch, Depends: $depends) holds both programs and their pages, is lintian-clean, and converts a file"
}

for deb in "${debs[@]}"; do check_deb "$deb"; done
