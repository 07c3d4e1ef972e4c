#!/usr/bin/env bash
# Checks that every release file is reproducible: two builds of one commit,
# from two folders at two times, give the same bytes.
#
#   bash packaging/reproducible_check.sh [release folder]
#
# Each build is `cmake --workflow --preset release-files` in a fresh clone of
# the last commit. The second runs later, from a folder of another name and
# depth, with another umask (002) and time zone, so that a file time, a build
# path, a mode or a time zone that found its way into a file shows. With a
# release folder named (build-release-files/quarlin-varnock-<version>, made by
# the workflow in this work tree), that folder is the first build.
#
# A file that differs is named, with what differs in it: the listing of its
# members (names, modes, owners, times, sizes) and the members whose content
# differs. It also checks that the files carry the last commit's time.
#
# Needs what the workflow needs, and git; dpkg-deb, rpm2cpio and cpio, unzip
# to look into a file that differs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
check="reproducible"
source packaging/package_checks.sh

command -v git >/dev/null && git rev-parse --git-dir >/dev/null 2>&1 || fail "needs git and the repository"
first=${1:+$(realpath -- "$1")} # from here on, named from any folder
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    [ -z "$first" ] || fail "the work tree has uncommitted changes, so its release files are not the last commit's"
    echo "$check: the work tree has uncommitted changes; the builds are of the last commit only"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build() { # folder to clone into; prints the release folder made there
    local clone=$1
    git clone --quiet "$root" "$clone"
    (cd "$clone" && cmake --workflow --preset release-files >"$clone.log" 2>&1) || {
        tail -n 40 "$clone.log" >&2
        fail "the release-files workflow failed in $clone (log above)"
    }
    echo "$clone"/build-release-files/quarlin-varnock-*
}

if [ -z "$first" ]; then
    first=$(build "$work/a")
    echo "$check: first build: $first"
fi
[ -f "$first/SHA256SUMS" ] || fail "$first holds no SHA256SUMS"
sleep 2
second=$(umask 002 && TZ=Pacific/Kiritimati build "$work/a-second-build-from-a-deeper-folder/quarlin-varnock")
echo "$check: second build: $second"

# What a package holds, one line per member with its metadata.
listing() { # file
    case "$1" in
        *.deb)
            ar tv "$1"
            dpkg-deb --info "$1"
            dpkg-deb --fsys-tarfile "$1" | TZ=UTC0 tar -tv --full-time ;;
        *.rpm)
            rpm -qpi "$1" 2>/dev/null
            rpm -qp --dump "$1" 2>/dev/null ;;
        *.tar.gz)
            head -c 10 "$1" | od -An -tx1
            TZ=UTC0 tar -tvzf "$1" --full-time ;;
        *.zip)
            TZ=UTC0 unzip -Zv "$1" ;;
        *) cat "$1" ;;
    esac
}

# Unpacks a package into a folder.
unpack() { # file folder
    mkdir -p "$2"
    case "$1" in
        *.deb) dpkg-deb -x "$1" "$2" && dpkg-deb -e "$1" "$2/DEBIAN" ;;
        *.rpm) (cd "$2" && rpm2cpio "$1" | cpio -idm --quiet) ;;
        *.tar.gz) tar -xzf "$1" -C "$2" ;;
        *.zip) (cd "$2" && unzip -q "$1") ;;
        *) cp "$1" "$2/" ;;
    esac
}

differs=0
names=$( (cd "$first" && ls; cd "$second" && ls) | sort -u)
for name in $names; do
    if [ ! -f "$first/$name" ] || [ ! -f "$second/$name" ]; then
        echo "$check: $name is made by one build only"
        differs=1
        continue
    fi
    cmp -s "$first/$name" "$second/$name" && continue
    differs=1
    echo "$check: $name differs"
    diff <(listing "$first/$name") <(listing "$second/$name") | sed 's/^/    /' || true
    unpack "$first/$name" "$work/diff/1/$name"
    unpack "$second/$name" "$work/diff/2/$name"
    (cd "$work/diff" && diff -rq "1/$name" "2/$name" | sed 's/^/    /') || true
done
[ "$differs" -eq 0 ] || fail "the two builds differ (above)"

# The time the files carry: the last commit's.
commit_time=$(git log -1 --format=%ct)
expected=$(TZ=UTC0 date -d "@$commit_time" '+%Y-%m-%d %H:%M:%S')
times=$(TZ=UTC0 tar -tvzf "$second"/quarlin-varnock-*-linux-x86_64.tar.gz --full-time | awk '{ print $4 " " $5 }' | sort -u)
[ "$times" = "$expected" ] || fail "the portable archive's members carry $times, not the last commit's time $expected"

echo "$check: $(wc -l <"$first/SHA256SUMS") release files, the same bytes from both builds, dated $expected UTC"
