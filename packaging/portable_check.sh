#!/usr/bin/env bash
# Builds the portable Linux archive from a fresh build folder (the portable
# preset), checks what it holds, that both programs in it are linked fully
# statically, and that each converts a file in an empty root: a folder holding
# only the program and its input, with no libc, no loader and no /dev.
#
# The empty root is entered with a user namespace (unshare --user
# --map-root-user chroot), which needs no privilege; where user namespaces
# are unavailable, root enters it with a plain chroot.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-portable
fail() { echo "portable archive: $*" >&2; exit 1; }

rm -rf "$build"
cmake --preset portable
cmake --build --preset portable -j "$(nproc 2>/dev/null || echo 2)"
(cd "$build" && cpack -G TGZ)
archives=("$build"/quarlin-varnock-*-linux-x86_64.tar.gz)
[ "${#archives[@]}" -eq 1 ] && [ -f "${archives[0]}" ] || fail "expected one archive, found: ${archives[*]}"
archive=${archives[0]}
folder=$(basename "$archive" .tar.gz)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xzf "$archive" -C "$work"

listing=$(cd "$work" && find . -type f | sort | tr '\n' ' ')
expected="./$folder/LICENSE ./$folder/README.md ./$folder/bin/quarlin ./$folder/bin/varnock"
expected+=" ./$folder/share/man/man1/quarlin.1.gz ./$folder/share/man/man1/varnock.1.gz "
[ "$listing" = "$expected" ] || fail "unexpected content: $listing"

enter_empty_root() { # folder, command inside it...
    local root=$1
    shift
    if unshare --user --map-root-user true 2>/dev/null; then
        unshare --user --map-root-user chroot "$root" "$@"
    elif [ "$(id -u)" -eq 0 ]; then
        chroot "$root" "$@"
    else
        fail "cannot enter an empty root: no user namespaces, and not root"
    fi
}

check_program() { # program, expected output bytes
    local program=$work/$folder/bin/$1 root=$work/root-$1
    # No loader to start and no library to load.
    file "$program" | grep -q "statically linked" || fail "$1 is not statically linked: $(file -b "$program")"
    if readelf --program-headers --dynamic "$program" | grep -qE 'INTERP|\(NEEDED\)'; then
        fail "$1 asks for a loader or a shared library"
    fi

    mkdir "$root"
    cp "$program" "$root/$1"
    printf '\000\n\377' > "$root/in"
    console=$(enter_empty_root "$root" "/$1" /in /out) || fail "$1 did not run in an empty root"
    [ "$console" = "Source eof" ] || fail "$1 printed '$console' in an empty root"
    cmp -s "$root/out" <(printf '%s' "$2") || fail "$1 wrote '$(cat "$root/out")', not '$2'"
}
check_program varnock "00 0A FF "
check_program quarlin "0 10 255 "

echo "portable archive: $(basename "$archive") holds static programs that run in an empty root"
