#!/usr/bin/env bash
# Builds the Debian package from a fresh build folder with a maintainer given
# at configure time, checks it with lintian (no error, no warning, and no
# hardening tag among its information tags), installs
# it with apt-get, runs both programs from PATH on a small file, checks that
# `man varnock` finds its page, removes the package and checks that nothing
# of it is left. Needs root (or sudo), apt-get, dpkg-dev, lintian and man-db.
set -euo pipefail
cd "$(dirname "$0")/.."

check="deb round trip"
source packaging/package_checks.sh

package=quarlin-varnock
build=build-deb
sudo=
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
export DEBIAN_FRONTEND=noninteractive

maintainer="Round Trip Check <round-trip@quarlin-varnock.example>"

rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
    -DCPACK_PACKAGE_CONTACT="$maintainer"
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
(cd "$build" && cpack -G DEB)
debs=("$build"/"$package"_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package, found: ${debs[*]}"
deb=${debs[0]}

# The maintainer given to cmake, in the control file and the changelog.
[ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] ||
    fail "maintainer is '$(dpkg-deb -f "$deb" Maintainer)', not '$maintainer'"
changelog=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/doc/$package/changelog.Debian.gz" | gzip -dc)
grep -qF -- " -- $maintainer  " <<<"$changelog" || fail "the changelog does not name $maintainer"

# Debian's policy checker: information tags may stay, errors, warnings and
# missing hardening may not.
lintian_clean "$deb"

work=$(mktemp -d)
installed=
cleanup() {
    if [ -n "$installed" ]; then $sudo apt-get remove -y -qq "$package" >/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

$sudo apt-get install -y -qq "./$deb"
installed=yes
dpkg-query -L "$package" > "$work/files"

# Both programs on PATH, converting a file as a user would, from another folder.
for program in varnock quarlin; do
    path=$(command -v "$program") || fail "$program is not on PATH"
    [ "$path" = "/usr/bin/$program" ] || fail "$program found at $path, not /usr/bin/$program"
    converts_three_bytes "$work" "$program" "$program"
done

# The pages where man finds them, rendering the program's own messages.
for program in quarlin varnock; do
    page=$(man -w "$program") || fail "man does not find $program"
    case "$page" in /usr/share/man/man1/"$program".1*) ;; *) fail "man finds $program at $page" ;; esac
    man -P cat "$program" > "$work/page.txt" 2>/dev/null || fail "man $program fails"
    grep -q "create Error OutFile" "$work/page.txt" || fail "man $program does not show its messages"
done

$sudo apt-get remove -y -qq "$package"
installed=
status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || echo not-installed)
[ "$status" = not-installed ] || fail "$package left in state $status"
for program in quarlin varnock; do
    hash -r
    if command -v "$program" >/dev/null; then fail "$program still on PATH after removal"; fi
done
while read -r path; do
    if [ -f "$path" ] || [ -L "$path" ]; then fail "$path left after removal"; fi
done < "$work/files"

echo "deb round trip: $(basename "$deb") installed, ran, removed"
