#!/usr/bin/env bash
# The suite of one Linux architecture the programs are cross-built for:
#
#   bash tests/run_linux_cross.sh ARCH
#
# ARCH is a Debian architecture of cmake/linux_architectures.txt but the build
# machine's own (run without one, it lists them). It cross-builds quarlin,
# varnock and the unit tests with the architecture's preset (warnings are
# errors under CI) and runs the unit tests there under ctest; then the
# end-to-end and property tests against its programs, and on a 32-bit
# architecture the long test (an input past 4 GiB); then it makes its Debian
# package and checks it (packaging/deb_check.sh). Its programs run under qemu-user; i386 ones
# natively where the kernel runs 32-bit programs (tests/run_i386.sh). The
# end-to-end, property and long test programs are the native ones in build/,
# so run tests/run.sh (which builds them) or build them first.
#
# When the cross compiler, its C library, qemu or GoogleTest's sources are
# missing this says so in one line and stops with status 0; under CI (CI set)
# it stops with an error instead.
set -euo pipefail
arch=${1:-}
suite="${arch:-Linux cross} suite"
source "$(dirname "$0")/foreign_suite.sh"
check="$arch suite"
source packaging/package_checks.sh

if ! cross_architectures | grep -x -- "$arch" >/dev/null; then
    echo "usage: bash tests/run_linux_cross.sh $(cross_architectures | paste -sd '|')" >&2
    exit 2
fi
architecture "$arch"
build=build-$arch
[ "$arch" != arm64 ] || suite="ARM64 suite"
sysroot=/usr/$triplet
# The C library of the cross system root (Debian names it by the architecture).
libc_package=libc6-dev-$arch-cross

command -v "$triplet-g++" >/dev/null || missing "no $triplet-g++ (Debian packages g++-$triplet, $libc_package)"
[ -d "$sysroot/include" ] || missing "no C library for $triplet in $sysroot (Debian package $libc_package)"
[ -d /usr/src/googletest ] || missing "no GoogleTest sources in /usr/src/googletest (Debian package googletest)"
if [ "$arch" = i386 ]; then
    way=$(tests/run_i386.sh --way)
    if [ "$way" = qemu ]; then
        command -v qemu-i386 >/dev/null ||
            missing "the kernel runs no 32-bit programs, and there is no qemu-i386 (Debian package qemu-user)"
    fi
    case $way in
        native) echo "$suite: the i386 programs run natively" ;;
        loader) echo "$suite: the i386 programs run natively, through the i686 system root's loader and libraries" ;;
        qemu) echo "$suite: the kernel runs no 32-bit programs: the i386 programs run under qemu-i386" ;;
    esac
    # Run natively they need no launcher, and the end-to-end tests that an
    # emulator would hide something from run too.
    launcher=$root/tests/run_i386.sh
    [ "$way" != native ] || launcher=
else
    command -v "$qemu" >/dev/null || missing "no $qemu (Debian package qemu-user)"
    launcher=$qemu
fi

cmake --preset "$preset"
build_preset "$preset" "$build"
require_native_tests

# The unit tests, every renderer this build has among them.
ctest --preset "$preset" -j "$jobs" ${QV_SUITE_REPORTS:+--output-junit "$QV_SUITE_REPORTS/unit.xml"}

# The end-to-end table, then random inputs at every buffer edge. qemu finds
# the architecture's C library through QEMU_LD_PREFIX, the same as its -L.
# (An empty QV_LAUNCHER is none.)
export QEMU_LD_PREFIX=$sysroot QV_LAUNCHER=$launcher
export QV_QUARLIN=$root/$build/quarlin QV_VARNOCK=$root/$build/varnock
run_test_program end-to-end "$e2e"
run_test_program property "$property"
# Where a size or an offset of 32 bits would wrap: an input past 4 GiB.
if [ "$("$triplet-g++" -dM -E - </dev/null | awk '$2 == "__SIZEOF_POINTER__" { print $3 }')" = 4 ]; then
    [ -x "$long" ] || { echo "$suite: $long is missing; build the native tests first (bash tests/run.sh)" >&2; exit 1; }
    run_test_program long "$long"
fi

# Its Debian package, made as the release files' is.
(cd "$build" && rm -f ./*.deb && cpack -G DEB >/dev/null)
debs=("$build"/quarlin-varnock_*_"$arch".deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one $arch package, found: ${debs[*]}"
bash packaging/deb_check.sh "${debs[0]}"
