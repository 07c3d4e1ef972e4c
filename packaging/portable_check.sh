#!/usr/bin/env bash
# Checks the portable Linux archives: what each holds, that every relative link
# of the documents it ships leads to a file in it, that both programs in it
# are of its architecture and linked fully statically, and that each converts
# a file with no C library to be found: a program the kernel runs here (an
# x86-64 one, and a 32-bit x86 one where it runs those) in an empty root (a
# folder holding only the program and its input, with no libc, no loader and
# no /dev), another architecture's under qemu-user with that folder as its
# library folder.
#
#   bash packaging/portable_check.sh [archive.tar.gz...]
#
# With no archive named it builds them from fresh build folders: the portable
# preset, and the portable preset of each Linux cross architecture whose
# cross compiler is there (it says so in one line for each that is not; under
# CI, with CI set, that is an error).
#
# The empty root is entered with a user namespace (unshare --user
# --map-root-user chroot), which needs no privilege; where user namespaces
# are unavailable, root enters it with a plain chroot.
set -euo pipefail
cd "$(dirname "$0")/.."
check="portable archive"
source packaging/package_checks.sh

archives=("$@")
if [ "${#archives[@]}" -eq 0 ]; then
    presets=(portable:build-portable)
    for line in "${linux_architectures[@]}"; do
        read -r arch triplet processor qemu elf preset suite rpm gaps <<<"$line"
        # The build machine's own is the portable preset's, above.
        [ "$preset" != release ] || continue
        preset_build=portable-$preset:build-portable-$arch
        if command -v "$triplet-g++" >/dev/null; then
            presets+=("$preset_build")
        elif [ -n "${CI:-}" ]; then
            fail "no $triplet-g++ for the $arch archive (Debian packages g++-$triplet, libc6-dev-$arch-cross)"
        else
            echo "$check: the $arch archive skipped: no $triplet-g++ (Debian packages g++-$triplet, libc6-dev-$arch-cross)"
        fi
    done
    for preset_build in "${presets[@]}"; do # preset:its build folder (CMakePresets.json)
        preset=${preset_build%%:*} build=${preset_build#*:}
        rm -rf "$build"
        cmake --preset "$preset"
        cmake --build --preset "$preset" -j "$(nproc 2>/dev/null || echo 2)"
        (cd "$build" && cpack -G TGZ)
        archives+=("$build"/quarlin-varnock-*-linux-*.tar.gz)
    done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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

# Every relative link of every Markdown document under a folder, `[text](path)`
# or `![text](path)`, leads to a file or folder there (its #part left aside).
links_resolve() { # folder
    local document link target
    while IFS= read -r document; do
        while IFS= read -r link; do
            target=${link%%#*}
            case $target in '' | *://* | mailto:*) continue ;; esac
            [ -e "$(dirname "$document")/$target" ] ||
                fail "${document#"$1"/} links to $link, which the archive does not hold"
        done < <(grep -o '](\([^)]*\))' "$document" | sed 's/^](//; s/)$//')
    done < <(find "$1" -name '*.md')
}

check_archive() { # archive.tar.gz
    local archive=$1 folder arch triplet processor qemu elf preset suite rpm gaps listing expected program root launcher
    [ -f "$archive" ] || fail "no archive $archive"
    folder=$(basename "$archive" .tar.gz)
    [[ $folder =~ ^quarlin-varnock-[^-]+-linux-([a-z0-9_]+)$ ]] ||
        fail "$archive is not named quarlin-varnock-<version>-linux-<processor>.tar.gz"
    architecture "${BASH_REMATCH[1]}"
    [ "$processor" = "${BASH_REMATCH[1]}" ] || fail "$archive is named after $arch, not its processor $processor"
    mkdir "$work/$folder"
    tar -xzf "$archive" -C "$work/$folder"

    listing=$(cd "$work/$folder" && find . -type f | sort | tr '\n' ' ')
    # The README, the documents it links to (the project's docs/), the licence, the programs, their pages.
    expected=$( (echo LICENSE README.md bin/quarlin bin/varnock share/man/man1/quarlin.1.gz \
        share/man/man1/varnock.1.gz | tr ' ' '\n'; find docs -type f) | sed "s|^|./$folder/|" | sort | tr '\n' ' ')
    [ "$listing" = "$expected" ] || fail "unexpected content of $archive: $listing"
    links_resolve "$work/$folder/$folder"

    for name in varnock quarlin; do
        program=$work/$folder/$folder/bin/$name
        # Of the archive's architecture, with no loader to start and no library to load.
        [ "$(elf_arch "$program")" = "$arch" ] || fail "$name in $archive is a program for $(elf_arch "$program")"
        if readelf --program-headers --dynamic "$program" | grep -qE 'INTERP|\(NEEDED\)'; then
            fail "$name in $archive asks for a loader or a shared library"
        fi

        root=$work/$folder/root-$name
        mkdir "$root"
        cp "$program" "$root/$name"
        launcher=$(launcher_for "$program")
        if [ -z "$launcher" ]; then
            converts_three_bytes "$root" "$name" enter_empty_root "$root" "/$name"
        else
            # qemu looks for the C library and the loader in the folder given
            # as QEMU_LD_PREFIX: here, one that holds neither.
            QEMU_LD_PREFIX=$root converts_three_bytes "$root" "$name" $launcher "./$name"
        fi
    done
    echo "$check: $(basename "$archive") holds static $arch programs that convert a file with no C library at hand," \
        "and the documents every link of its README leads to"
}

for archive in "${archives[@]}"; do check_archive "$archive"; done
