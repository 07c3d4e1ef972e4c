#!/usr/bin/env bash
# The 32-bit Windows suite: cross-builds the 32-bit quarlin.exe and varnock.exe
# with MinGW-w64, makes their zip, checks what it holds, and runs end-to-end
# cases against the programs unpacked from it under 32-bit Wine. The test
# programs are the native ones in build/, so run tests/run.sh (which calls
# this) or build them first.
#
# Where the kernel runs 32-bit x86 programs itself, Wine starts a program in
# about a tenth of a second, and the suite runs the whole end-to-end table
# (with the Windows cases, and the small Windows programs of tests/windows
# built 32-bit) and the random inputs at every buffer edge, as the 64-bit
# Windows suite does. Where it does not, qemu-i386 runs them: every start of a
# 32-bit program is emulated, the Wine loader and libraries with it, and takes
# most of a minute of processor time, so the suite runs only the chosen cases
# below. Either way the cases share out the processors (tests/foreign_suite.sh).
#
# Where the kernel does not start 32-bit x86 programs itself, root hands them
# to qemu-i386: it mounts binfmt_misc if it is not mounted, registers qemu-i386
# for 32-bit x86 programs if nothing is registered for them, and undoes exactly
# that when the suite ends. When a tool is missing, or root would be needed and
# this is not root, it says so in one line and stops with status 0; under CI
# (CI set) it stops with an error instead. It installs nothing.
set -euo pipefail
suite="32-bit Windows suite"
source "$(dirname "$0")/foreign_suite.sh"

# The end-to-end cases run under qemu-i386, from the table in tests/end_to_end_test.cpp:
# the usage text, a file that cannot be opened (missing input, the input as its
# own output, an output in a missing folder), the value texts of both programs,
# an existing output cut, an empty input and a second read block.
cases=(
    NoArguments MissingInput SamePathTwice OutputInMissingFolder
    ThreeBytesDecimal ThreeBytesHexadecimal AllBytesDecimal AllBytesHexadecimal
    ExistingOutputIsCut EmptyInputDecimal OnePastABlockDecimal
)

command -v i686-w64-mingw32-g++ >/dev/null ||
    missing "no i686-w64-mingw32-g++ (Debian package g++-mingw-w64-i686)"

# The windows presets make warnings errors, so the Windows build stays clean.
# It is built even where it cannot be run.
cmake --preset windows-i686
build_preset windows-i686 build-windows-i686
require_native_tests

# Debian's 32-bit Wine loader runs the programs; the 64-bit one makes the
# prefix, and the Wine server is the 64-bit one.
wine=/usr/lib/wine/wine
[ -x "$wine" ] ||
    missing "no 32-bit Wine at $wine (Debian package wine32:i386, after dpkg --add-architecture i386)"
wine64=$(wine64_loader)
[ -n "$wine64" ] || missing "no 64-bit Wine (Debian package wine64)"
qemu=$(command -v qemu-i386 || true)
[ -n "$qemu" ] || missing "no qemu-i386 (Debian package qemu-user)"

# Under qemu-i386, 32-bit Wine needs its address space reserved up front, or
# it cannot map the data it shares with the server. 3 GiB, what a 32-bit
# process has under a 3G/1G kernel and what Wine asks for: qemu 7.2 searches
# the reserved space page by page for every mapping, so each start costs less
# processor time than with the 4 GiB a 64-bit kernel would give. Where the
# kernel runs the programs itself, qemu is not involved and this is unused.
export QEMU_RESERVED_VA=0xc0000000

# qemu-i386 for 32-bit x86 programs (ELF class 32, little-endian, an
# executable or shared object, machine 3), with the F flag, so that the kernel
# opens qemu-i386 now and it needs nothing from the callers' file systems.
binfmt=/proc/sys/fs/binfmt_misc
i386_magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
i386_mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
entry=quarlin-varnock-i386
i386_starts() { "$wine" --version >/dev/null 2>&1; }
# An enabled binfmt_misc entry for 32-bit x86 programs hands them to an
# emulator; with none, a 32-bit program that starts runs on the processor.
i386_entry() {
    local file
    for file in "$binfmt"/*; do
        [ -f "$file" ] && grep -qs '^enabled' "$file" &&
            grep -qs '^magic 7f454c4601010100000000000000000002000300' "$file" && return 0
    done
    return 1
}
if i386_starts && ! i386_entry; then
    native=true
else
    native=false
fi
if ! i386_starts; then
    [ "$(id -u)" -eq 0 ] ||
        missing "this system does not start 32-bit x86 programs, and only root can hand them to qemu-i386"
    if [ ! -e "$binfmt/register" ]; then
        mount -t binfmt_misc binfmt_misc "$binfmt" || missing "binfmt_misc cannot be mounted on $binfmt"
        at_exit "umount '$binfmt'"
    fi
    # An entry for 32-bit x86 programs is left as it is, enabled or not.
    if ! grep -qs '^magic 7f454c4601010100000000000000000002000300' "$binfmt"/*; then
        printf '%s' ":$entry:M::$i386_magic:$i386_mask:$qemu:F" >"$binfmt/register"
        at_exit "echo -1 >'$binfmt/$entry'"
    fi
    if ! i386_starts; then
        echo "$suite: $wine does not start, though binfmt_misc hands 32-bit x86 programs to:" >&2
        grep -s '^interpreter' "$binfmt"/* >&2 || true
        exit 1
    fi
fi
if [ "$native" = true ]; then
    echo "$suite: this kernel runs 32-bit x86 programs itself: every case runs"
else
    echo "$suite: 32-bit x86 programs run under qemu-i386: the ${#cases[@]} chosen cases run"
fi

# The prefix is a 64-bit one, made by the 64-bit loader: the programs run in
# it as 32-bit processes, on the 32-bit system libraries, as on 64-bit
# Windows, while Wine's own services run natively. (In a 32-bit prefix every
# service is emulated too, which makes each new Wine session take minutes.)
start=$SECONDS
start_wine "$wine64" "$root/build-windows-i686/wine-prefix"
if [ ! -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ]; then
    echo "$suite: $WINEPREFIX has no 32-bit system libraries (was it made without 32-bit Wine?);" \
        "remove it and run again" >&2
    exit 1
fi
echo "$suite: Wine prefix ready in $((SECONDS - start)) s"

# The zip that 32-bit Windows users get; the cases run the programs in it.
make_windows_zip build-windows-i686 win32
echo "$suite: $zip holds quarlin.exe, varnock.exe, USE.txt and LICENSE.txt"

# Every program through tests/wine_launcher.sh: the same address space
# layout at every start, which Wine needs to start each one.
export QV_WINE=$wine QV_LAUNCHER=$root/tests/wine_launcher.sh QV_WINDOWS=1
export QV_QUARLIN=$zip_programs/quarlin.exe QV_VARNOCK=$zip_programs/varnock.exe
start=$SECONDS
if [ "$native" = true ]; then
    # The whole end-to-end table and the random inputs, as in the 64-bit suite.
    export QV_WINDOWS_TOOLS=$root/build-windows-i686/tests/windows
    run_test_program end-to-end "$e2e"
    run_test_program property "$property"
    echo "$suite: the end-to-end and property tests passed in $((SECONDS - start)) s; the suite took $SECONDS s"
    exit 0
fi

# Each case must still be in the table under its name.
filter=$(printf 'Table/EndToEnd.ConsoleStatusAndFiles/%s:' "${cases[@]}")
listed=$("$e2e" --gtest_list_tests --gtest_filter="$filter")
for case in "${cases[@]}"; do
    grep -q "^  ConsoleStatusAndFiles/$case " <<<"$listed" ||
        { echo "$suite: the end-to-end table has no case $case" >&2; exit 1; }
done

# The cases, shared out among the processors; each case has a folder of its
# own, and Wine one server for all. A test program waits for its programs'
# console to close, so one that hangs (a Wine process left holding it) is
# stopped after half an hour.
if ! run_test_program end-to-end timeout 30m "$e2e" --gtest_filter="$filter"; then
    echo "$suite: end-to-end cases failed (a test program stopped after 30 min exits with 124)" >&2
    exit 1
fi
echo "$suite: ${#cases[@]} end-to-end cases passed in $((SECONDS - start)) s; the suite took $SECONDS s"
