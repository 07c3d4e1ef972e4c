#!/usr/bin/env bash
# A container of an ordinary user, made as rootless container tools make one,
# for the end-to-end cases and the random pairs that try the programs there:
#
#   - a user namespace that maps its root (0) to the user and its ids 1 to
#     65535 to the host's 100000 to 165534, as /etc/subuid would give them
#     (here written by root into the namespace's uid_map and gid_map);
#   - a mount and a process namespace of its own, entered with pivot_root;
#   - as its root an overlay, and at /srv another, one of them the kernel's
#     mounted with userxattr and the other a fuse-overlayfs, both with their
#     layers under the user's home (home/storage/root and home/storage/srv);
#   - the home bound at /home/user, a tmpfs /tmp, /proc of its own, and the
#     host's /usr and /dev (with a FUSE device the user may open).
#
#   bash tests/rootless_container.sh start FOLDER USER VARNOCK QUARLIN ROOT
#       as root: makes FOLDER/home for the user id USER (FOLDER must be
#       a fresh folder every user may enter) and the container, with copies
#       of the two programs at /opt/qv and ROOT its root: `native` (the
#       kernel's overlay, fuse-overlayfs at /srv) or `fuse-overlayfs` (and
#       the kernel's at /srv); prints the host's id of the container's first
#       process once the container is ready.
#   bash tests/rootless_container.sh stop FOLDER
#       ends the container's processes (its mounts and FUSE daemons go with
#       them); FOLDER is left to its maker to remove.
#
# Inside, `nsenter -t PID -U -m -p` runs a command as the namespace's root
# (the user on the host) at the container's root, and with `-S 1000 -G 1000`
# as a user of the container (the host's 100999). From the host the
# container's files are reached through /proc/PID/root, where its root is the
# kernel's overlay: a FUSE file system mounted in a user namespace lets no
# process outside it in, root's neither (nsenter's -r too).
set -euo pipefail
# pivot_root, and mount and umount on some systems, are where root's tools are.
PATH=$PATH:/usr/sbin:/sbin

subordinate=100000

# The processes started here, by their ids, each only while that id is still
# the process that was started (its start time as the kernel gives it).
end_processes() { # folder
    local pid start stat
    [ -f "$1/pids" ] || return 0
    while read -r pid start; do
        stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
        stat=${stat##*) }
        # shellcheck disable=SC2086 # the fields after the name, one word each
        set -- "$1" $stat
        [ "${21}" = "$start" ] && kill -KILL "$pid" 2>/dev/null
    done <"$1/pids"
    return 0
}

start_time() { # pid
    local stat
    stat=$(cat "/proc/$1/stat")
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    echo "${20}"
}

# The root folder of the container, in its first layer: mount points, the
# host's /usr by the usual links, the two programs, and a folder for files
# (var/lib/app, and data in the layer of /srv) that are put into the layers
# once mounted: a fuse-overlayfs sees a file put into a lower layer's folder
# only where it has not read that folder yet.
first_layer() { # layer, varnock, quarlin
    local layer=$1
    mkdir -p "$layer"/{usr,dev,proc,tmp,srv,home/user,opt/qv,var/lib/app,.oldroot}
    for link in bin lib lib64 sbin; do ln -s "usr/$link" "$layer/$link"; done
    cp "$2" "$layer/opt/qv/varnock"
    cp "$3" "$layer/opt/qv/quarlin"
}

# What the namespace's root runs once the ids are mapped: the mounts, then
# pivot_root into the root overlay, then it waits.
# shellcheck disable=SC2016 # expanded by that shell
inside='
set -e
folder=$1 root_kind=$2 storage=$1/home/storage
mount --bind "$folder/fuse" /dev/fuse
fuse_overlay() { # layers, target
    fuse-overlayfs -o "lowerdir=$1/lower,upperdir=$1/upper,workdir=$1/work" "$2"
}
native_overlay() { # layers, target
    mount -t overlay overlay -o "lowerdir=$1/lower,upperdir=$1/upper,workdir=$1/work,userxattr" "$2"
}
root=$storage/root/merged
if [ "$root_kind" = fuse-overlayfs ]; then
    fuse_overlay "$storage/root" "$root"
    native_overlay "$storage/srv" "$root/srv"
else
    native_overlay "$storage/root" "$root"
    fuse_overlay "$storage/srv" "$root/srv"
fi
mount --rbind /usr "$root/usr"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o size=256m tmpfs "$root/tmp"
mount --bind "$folder/home" "$root/home/user"
mount -t proc proc "$root/proc"
exec 9>"$folder/ready"
cd "$root"
pivot_root . .oldroot
umount -l /.oldroot
echo ready >&9
exec 9>&- sleep infinity
'

start() { # folder, user, varnock, quarlin, root kind
    local folder=$1 user=$2 root_kind=$5 pid child
    case $root_kind in native | fuse-overlayfs) ;; *) echo "no root overlay $root_kind" >&2; exit 2 ;; esac
    command -v fuse-overlayfs >/dev/null || { echo "no fuse-overlayfs" >&2; exit 2; }
    [ -c /dev/fuse ] || { echo "no /dev/fuse" >&2; exit 2; }
    mkdir -p "$folder/home/storage"/{root/{lower,upper,work,merged},srv/{lower,upper,work}}
    first_layer "$folder/home/storage/root/lower" "$3" "$4"
    mkdir "$folder/home/storage/srv/lower/data"
    chown -R "$user:$user" "$folder/home"
    chmod 755 "$folder/home"
    # A FUSE device of the user's own: the host's may be root's alone.
    mknod "$folder/fuse" c 10 229
    chown "$user:$user" "$folder/fuse"
    chmod 600 "$folder/fuse"
    mkfifo "$folder/mapped"
    : >"$folder/ready"
    chown "$user:$user" "$folder/mapped" "$folder/ready"
    printf '0 %d 1\n1 %d 65535\n' "$user" "$subordinate" >"$folder/map"
    # The shell that unshare starts has no capabilities until the ids are
    # mapped: it waits for that, then starts the one that mounts.
    # shellcheck disable=SC2016 # expanded by that shell
    setpriv --reuid="$user" --regid="$user" --clear-groups -- \
        unshare -U -m -p -f --propagation private -- \
        bash -c 'read -r _ <"$1/mapped"; exec bash -c "$2" - "$1" "$3"' - "$folder" "$inside" "$root_kind" \
        </dev/null >"$folder/log" 2>&1 &
    pid=$!
    echo "$pid $(start_time "$pid")" >>"$folder/pids"
    for _ in $(seq 100); do
        [ "$(readlink "/proc/$pid/ns/user")" != "$(readlink /proc/self/ns/user)" ] && break
        sleep 0.02
    done
    # One write each: a map is taken whole or not at all.
    cat "$folder/map" >"/proc/$pid/uid_map"
    cat "$folder/map" >"/proc/$pid/gid_map"
    echo mapped >"$folder/mapped"
    for _ in $(seq 250); do
        [ "$(cat "$folder/ready" 2>/dev/null)" = ready ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.02
    done
    child=$(awk '{ print $1 }' "/proc/$pid/task/$pid/children" 2>/dev/null || true)
    if [ "$(cat "$folder/ready" 2>/dev/null)" != ready ] || [ -z "$child" ]; then
        echo "the container did not start: $(tr '\n' ' ' <"$folder/log")" >&2
        end_processes "$folder"
        exit 1
    fi
    echo "$child $(start_time "$child")" >>"$folder/pids"
    echo "$child"
}

case ${1:-} in
start) [ $# = 6 ] || { echo "usage: $0 start FOLDER USER VARNOCK QUARLIN ROOT" >&2; exit 2; }; start "$2" "$3" "$4" "$5" "$6" ;;
stop) [ $# = 2 ] || { echo "usage: $0 stop FOLDER" >&2; exit 2; }; end_processes "$2" ;;
*) sed -n '2,34p' "$0" >&2; exit 2 ;;
esac
