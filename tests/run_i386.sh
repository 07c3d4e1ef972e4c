#!/usr/bin/env bash
# Runs a 32-bit x86 program of the i386 build, with its arguments: the
# launcher of the i386 unit tests (through the toolchain file) and of the
# end-to-end and property tests against the i386 programs (QV_LAUNCHER).
#
# Natively where the kernel runs 32-bit programs, which is found out by
# starting the i686 system root's own loader (a 32-bit program): with the
# machine's own 32-bit C library where it has one (Debian package libc6:i386),
# else through that loader with the system root's library folder. Where the
# kernel cannot (no 32-bit support built in, or turned off), under qemu-i386.
#   run_i386.sh --way   prints which of the three it takes here
# QV_I386_WAY=native|loader|qemu takes that one, to try each by hand.
sysroot=/usr/i686-linux-gnu
loader=$sysroot/lib/ld-linux.so.2

way=${QV_I386_WAY:-}
if [ -z "$way" ]; then
    if "$loader" --version >/dev/null 2>&1; then
        if [ -e /lib/ld-linux.so.2 ] && [ -e /lib/i386-linux-gnu/libc.so.6 ]; then way=native; else way=loader; fi
    else
        way=qemu
    fi
fi
if [ "${1:-}" = --way ]; then
    echo "$way"
    exit 0
fi
case $way in
    native) exec "$@" ;;
    loader) exec "$loader" --library-path "$sysroot/lib" "$@" ;;
    qemu) exec qemu-i386 -L "$sysroot" "$@" ;;
    *) echo "run_i386.sh: QV_I386_WAY=$way is none of native, loader, qemu" >&2; exit 2 ;;
esac
