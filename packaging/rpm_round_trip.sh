#!/usr/bin/env bash
# Checks RPM packages: each is named quarlin-varnock-<version>-1.<arch>.rpm and
# holds both programs of that architecture, their pages and the licence;
# rpmlint finds no error and no warning but those docs/install.md explains;
# it installs into a fresh rpm database in an empty folder, both programs
# convert a file from there (another architecture's under qemu-user), rpm verifies
# the installed files, and erasing it leaves nothing behind.
#
#   bash packaging/rpm_round_trip.sh [package.rpm...]
#
# With no package named it builds the x86-64 one from a fresh folder
# (build-rpm). Needs rpm (rpmbuild), rpmlint and binutils; qemu-user for
# another architecture's package, with its C library (libc6-<arch>-cross).
set -euo pipefail
cd "$(dirname "$0")/.."
check="rpm round trip"
source packaging/package_checks.sh

# rpmlint warnings docs/install.md explains; any other warning is a failure.
explained_warnings="no-url-tag no-manual-page-for-binary invalid-license"

for tool in rpm rpmbuild rpmlint readelf; do
    command -v "$tool" >/dev/null || fail "$tool is missing (Debian packages rpm, rpmlint, binutils)"
done

packages=("$@")
if [ "${#packages[@]}" -eq 0 ]; then
    rm -rf build-rpm
    cmake --preset release -B build-rpm -DQV_BUILD_TESTS=OFF >/dev/null
    cmake --build build-rpm -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
    (cd build-rpm && cpack -G RPM >/dev/null)
    packages=(build-rpm/quarlin-varnock-*.rpm)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Debian's rpm warns, on every install, that rpm is not its package manager.
rpm_options=()
if rpm --help 2>/dev/null | grep -- --force-debian >/dev/null; then rpm_options+=(--force-debian); fi

check_package() { # package.rpm
    local rpm=$1 name arch version machine root out status line tag
    [ -f "$rpm" ] || fail "no package $rpm"
    name=$(rpm -qp --qf '%{NAME}' "$rpm")
    version=$(rpm -qp --qf '%{VERSION}' "$rpm")
    arch=$(rpm -qp --qf '%{ARCH}' "$rpm")
    [ "$name" = quarlin-varnock ] || fail "$rpm is the package $name"
    [ "$(basename "$rpm")" = "quarlin-varnock-$version-1.$arch.rpm" ] ||
        fail "$rpm should be named quarlin-varnock-$version-1.$arch.rpm"

    # The files, leaving out the build-id links rpmbuild adds for debuggers.
    listing=$(rpm -qpl "$rpm" | grep -v '^/usr/lib/.build-id' | tr '\n' ' ')
    expected="/usr/bin/quarlin /usr/bin/varnock /usr/share/licenses/quarlin-varnock"
    expected+=" /usr/share/licenses/quarlin-varnock/LICENSE"
    expected+=" /usr/share/man/man1/quarlin.1.gz /usr/share/man/man1/varnock.1.gz "
    [ "$listing" = "$expected" ] || fail "$rpm holds: $listing"
    [ "$(rpm -qpL "$rpm")" = /usr/share/licenses/quarlin-varnock/LICENSE ] || fail "$rpm marks no licence"

    # rpmlint: no error, and only the warnings explained in docs/install.md.
    status=0
    out=$(rpmlint -c packaging/rpm/rpmlint.toml "$rpm" 2>&1) || status=$?
    printf '%s\n' "$out"
    [ "$status" -eq 0 ] || fail "rpmlint finds errors in $rpm (status $status)"
    while read -r line; do
        tag=$(awk '{ print $3 }' <<<"$line")
        case " $explained_warnings " in
            *" $tag "*) ;;
            *) fail "rpmlint: $line (not explained in docs/install.md)" ;;
        esac
    done < <(grep -E '^[^ ]+: [EW]: ' <<<"$out" || true)

    # Installed into an empty folder with a fresh rpm database.
    root=$work/root-$arch
    mkdir "$root"
    rpm --root "$root" --initdb
    # A package of another architecture (an ARM64 one here) installs only when told to.
    local install=(--nodeps)
    [ "$arch" = "$(uname -m)" ] || install+=(--ignorearch)
    rpm --root "$root" "${rpm_options[@]}" "${install[@]}" -i "$rpm"
    rpm --root "$root" -q quarlin-varnock >/dev/null || fail "$rpm is not installed in $root"
    rpm --root "$root" -V --nodeps quarlin-varnock || fail "rpm -V finds installed files that differ from $rpm"

    for program in quarlin varnock; do
        machine=$(elf_arch "$root/usr/bin/$program")
        [ "$(processor_of "$machine")" = "$arch" ] || fail "$rpm ($arch) holds a $program for $machine"
        launcher=$(launcher_for "$root/usr/bin/$program")
        # Another architecture's program finds its C library through qemu's -L.
        QEMU_LD_PREFIX=/usr/$(triplet_of "$machine") \
            converts_three_bytes "$work" "$program" $launcher "$root/usr/bin/$program"
        gzip -dc "$root/usr/share/man/man1/$program.1.gz" | grep -q "create Error OutFile" ||
            fail "the page of $program does not show its messages"
    done

    rpm --root "$root" "${rpm_options[@]}" -e quarlin-varnock
    if rpm --root "$root" -q quarlin-varnock >/dev/null; then fail "quarlin-varnock still installed after erasing"; fi
    # Nothing but the rpm database (wherever this rpm keeps it) is left.
    dbpath=$(rpm --eval '%_dbpath')
    left=$(cd "$root" && find . -path "./${dbpath#/}" -prune -o -type f -print -o -type l -print)
    [ -z "$left" ] || fail "left after erasing: $left"
    echo "$check: $(basename "$rpm") installed into a fresh root, converted a file, verified, erased"
}

for package in "${packages[@]}"; do check_package "$package"; done
