#!/usr/bin/env bash
# The ARM64 suite: cross-builds quarlin, varnock and the unit tests for ARM64
# Linux and runs the unit tests under qemu-aarch64 (ctest does, through the
# toolchain file), then the end-to-end and property tests against the ARM64
# programs under qemu-aarch64, and checks the arm64 Debian package. The
# end-to-end and property test programs are the native ones in build/, so run
# tests/run.sh (which calls this) or build them first.
#
# When the cross compiler or qemu is missing this says so in one line and
# stops with status 0; under CI (CI set) it stops with an error instead.
set -euo pipefail
suite="ARM64 suite"
source "$(dirname "$0")/foreign_suite.sh"
sysroot=/usr/aarch64-linux-gnu

command -v aarch64-linux-gnu-g++ >/dev/null ||
    missing "no aarch64-linux-gnu-g++ (Debian packages g++-aarch64-linux-gnu, libc6-dev-arm64-cross)"
command -v qemu-aarch64 >/dev/null || missing "no qemu-aarch64 (Debian package qemu-user)"
[ -d /usr/src/googletest ] || missing "no GoogleTest sources in /usr/src/googletest (Debian package googletest)"

# Under CI the aarch64 preset makes warnings errors, so the ARM64 build stays clean.
cmake --preset aarch64
build_preset aarch64 build-arm64
require_native_tests

# The unit tests, every renderer this build has (scalar and NEON) among them.
ctest --preset aarch64 -j "$jobs" ${QV_SUITE_REPORTS:+--output-junit "$QV_SUITE_REPORTS/unit.xml"}

# The end-to-end table, then random inputs at every buffer edge. qemu-aarch64
# finds the ARM64 C library through QEMU_LD_PREFIX, the same as its -L.
export QEMU_LD_PREFIX=$sysroot QV_LAUNCHER=qemu-aarch64
export QV_QUARLIN=$root/build-arm64/quarlin QV_VARNOCK=$root/build-arm64/varnock
run_test_program end-to-end "$e2e"
run_test_program property "$property"

# The arm64 Debian package: its architecture, its dependencies against the
# newest C library symbol version the programs use, its files, and its
# programs converting a file.
fail() { echo "ARM64 package: $*" >&2; exit 1; }
(cd build-arm64 && rm -f ./*.deb && cpack -G DEB >/dev/null)
debs=(build-arm64/quarlin-varnock_*_arm64.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one arm64 package, found: ${debs[*]}"
deb=${debs[0]}

[ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "architecture $(dpkg-deb -f "$deb" Architecture)"
# The C library and, for the stack protector's canary (__stack_chk_guard), its
# loader: both are libc6's.
needed=$(for program in quarlin varnock; do
    aarch64-linux-gnu-objdump -p "build-arm64/$program" | awk '$1 == "NEEDED" { print $2 }'
done | sort -u | tr '\n' ' ')
[ "$needed" = "ld-linux-aarch64.so.1 libc.so.6 " ] ||
    fail "the programs need $needed, the package names libc6 only"
glibc=$(for program in quarlin varnock; do
    aarch64-linux-gnu-objdump -T "build-arm64/$program" | grep -o 'GLIBC_[0-9.]*'
done | sed 's/GLIBC_//' | sort -uV | tail -n 1)
depends=$(dpkg-deb -f "$deb" Depends)
[ "$depends" = "libc6 (>= $glibc)" ] || fail "Depends: $depends, but the programs use C library symbols of $glibc"

listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort | tr '\n' ' ')
expected="./usr/bin/quarlin ./usr/bin/varnock ./usr/share/doc/quarlin-varnock/changelog.Debian.gz"
expected+=" ./usr/share/doc/quarlin-varnock/copyright ./usr/share/lintian/overrides/quarlin-varnock"
expected+=" ./usr/share/man/man1/quarlin.1.gz ./usr/share/man/man1/varnock.1.gz "
[ "$listing" = "$expected" ] || fail "unexpected content: $listing"

unpacked=$(mktemp -d)
at_exit "rm -rf '$unpacked'"
dpkg-deb -x "$deb" "$unpacked"
printf '\000\012\377' >"$unpacked/three"
for program in quarlin varnock; do
    aarch64-linux-gnu-readelf -h "$unpacked/usr/bin/$program" | grep -q 'Machine: *AArch64' ||
        fail "usr/bin/$program is not an ARM64 program"
done
(cd "$unpacked" && qemu-aarch64 usr/bin/quarlin three three.dec >/dev/null &&
    qemu-aarch64 usr/bin/varnock three three.hex >/dev/null)
[ "$(cat "$unpacked/three.dec")" = "0 10 255 " ] && [ "$(cat "$unpacked/three.hex")" = "00 0A FF " ] ||
    fail "the packaged programs did not convert a file under qemu-aarch64"
echo "ARM64 package: $deb (arm64, Depends: $depends) holds both programs and their man pages, and converts a file"
