#!/usr/bin/env bash
# Random pairs of files on every kind of storage a user's files are found on,
# converted by the programs and counted: how many converted, how many were
# refused (and how many of those refusals were of two different files, neither
# holding the other: safe pairs that should have converted), how many inputs
# were damaged, how many outputs were wrong, how many files a refused run left
# behind. Not part of the test command: it needs root, and takes some minutes.
#
#   sudo bash tests/storage_pairs.sh [-n PAIRS] [-s SEED] [-p FOLDER] [-l] [SETUP...]
#
#   -n PAIRS   random pairs per setup (250)
#   -s SEED    seed of the random choices (the time); a run with the same seed
#              and programs makes the same choices
#   -p FOLDER  the folder that holds the varnock and quarlin to try (build/ of
#              this work tree); PROGRAMS in the environment does the same, and
#              VARNOCK and QUARLIN name each program on its own
#   -l         list the setups and stop
#   SETUP      only these setups (all of them)
#
# The setups:
#   container, container-metacopy, container-split, container-chroot: a root
#       like a container's: an overlay with three lower layers (the lowest holds
#       bash, umount, copies of the two programs and the libraries ldd names
#       for them, so the release build's dynamic programs run there as the
#       static ones of build-portable/ do), entered in a new mount and process namespace
#       (`unshare -m -p -f --mount-proc`) with pivot_root (chroot for
#       container-chroot), /proc mounted, a tmpfs /tmp and a folder of the host
#       bound at /data. The layers and that folder are on an ext4 image of their
#       own (a host's disk); container-split has its upper layer on a tmpfs.
#       container uses the overlay's default options, container-metacopy adds
#       metacopy=on. Each is tried from inside (".../inside": the programs run in
#       the namespace, on /, /data and /tmp) and, but for the chroot, from the
#       host (".../host": the merged folder, the bound folder and the
#       namespace's files through /proc/PID/root).
#   container-private/host: the same overlay mounted only in the namespace, so
#       that the host reaches it only through /proc/PID/root.
#   rootless, rootless-fuse-overlayfs: a container of an ordinary user as
#       rootless container tools make one (tests/rootless_container.sh): a
#       user namespace whose root is the user (its ids 1 to 65535 the host's
#       100000 on), as its root the kernel's overlay mounted with userxattr
#       (fuse-overlayfs at /srv) or a fuse-overlayfs, the layers under the
#       user's home, the home bound at /home/user, a tmpfs /tmp. Tried by the
#       namespace's root (".../inside", the script itself entering the
#       namespaces, as that user), on files of its own and of uid 1000 there,
#       and in rootless by the user from the host (".../host": the home by
#       its own name and through /proc/PID/root, the container's root and
#       /tmp through the latter). Inside, the controls name the overlays'
#       layers too, and a bindfs mirror of a folder of the home; and give the
#       input by its name, on standard input or with descriptor 3 of the run
#       open on it.
#   ext4, xfs, btrfs (two subvolumes and reflinked copies): an image on a loop
#       device, with a second name of the mount (a bind mount) and a tmpfs
#       beside it; tmpfs: two tmpfs mounts; squashfs, erofs: an image on a loop
#       device, read-only, beside the folder it was made from and a tmpfs;
#       erofs-file: the same image mounted straight from its file (mount(2),
#       no loop device); fuse2fs, squashfuse: the same images through FUSE;
#       bindfs: a FUSE mirror of a folder, both names used.
#   images: a file system and the image it is mounted from, as the output of a
#       file in it and the other way round: erofs from its file, fuse2fs,
#       squashfuse, and ext4, erofs and squashfs on loop devices (with the loop
#       device too). Each case on an image made for it alone. Every one must be
#       refused.
#
# A pair's input is a file already there (a lower layer's, one copied up,
# one whose attributes alone were copied up, a new one of the upper layer, a
# file of /data or /tmp), one made just before the run, or one a shell makes
# at once before it starts the program, as a script would (within the same
# tick of the clock); half the outputs are new names, a quarter existing
# files of the input's size made just before the run, a quarter other
# existing files; sizes run from 0 to 3 MiB, many of them empty. Every pair
# is of two different files, neither holding the other: a refusal of one is a
# finding. After about one pair in ten comes a control: one file under two of
# its names (a hard link, a symbolic link, another spelling, a bind mount,
# the merged folder and /proc/PID/root, a file and its layer, a FUSE mirror
# and its folder), which must be refused. Every run is checked against a
# rendering of the input made here, byte by byte (b"%02X " % b, b"%d " % b),
# never against the programs themselves.
#
# It prints one line per setup:
#   setup: P pairs, C converted, R refused (S of them safe), D damaged, L left behind
# (P counts the controls too; D counts inputs whose bytes changed, and in
# "images" the images changed; L the new outputs a refused run left), and
# under it the rest (wrong outputs, existing outputs cut by a refused run,
# other ends such as "Write error", controls converted, each message), the
# safe pairs refused by where their files are and what the output was, and
# the first findings with the command that shows each. The whole record,
# every run and its command included, goes to build-logs/storage_pairs.log
# (STORAGE_PAIRS_LOG names another file; tests/run.sh empties build-logs/).
#
# Everything is made in a fresh folder under TMPDIR: images, mounts, loop
# devices, namespaces and FUSE daemons. However the script ends (its end, an
# error, Ctrl-C), it ends the processes it started, by their ids, unmounts
# what it mounted there, detaches the loop devices on its files and removes
# the folder.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
root=$PWD

pairs=250
seed=$(date +%s)
programs=${PROGRAMS:-$root/build}
list=""
while getopts "n:s:p:l" option; do
    case $option in
    n) pairs=$OPTARG ;;
    s) seed=$OPTARG ;;
    p) programs=$OPTARG ;;
    l) list=yes ;;
    *) sed -n '9,18p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
varnock=${VARNOCK:-$programs/varnock}
quarlin=${QUARLIN:-$programs/quarlin}
# Names given relative to the folder the script was started in.
case $varnock in /*) ;; *) varnock=$caller/$varnock ;; esac
case $quarlin in /*) ;; *) quarlin=$caller/$quarlin ;; esac
log=${STORAGE_PAIRS_LOG:-$root/build-logs/storage_pairs.log}

if [ -z "$list" ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "storage_pairs.sh needs root (mounts, loop devices, namespaces)" >&2
        exit 2
    fi
    for program in "$varnock" "$quarlin"; do
        [ -x "$program" ] || { echo "no program $program (build it first, or name it with -p)" >&2; exit 2; }
    done
    for tool in python3 unshare pivot_root chroot losetup mkfs.ext4 mkfs.xfs mkfs.btrfs btrfs mksquashfs \
        mkfs.erofs fuse2fs squashfuse bindfs fusermount ldd fuse-overlayfs setpriv; do
        command -v "$tool" >/dev/null || { echo "storage_pairs.sh needs $tool" >&2; exit 2; }
    done
    mkdir -p "$(dirname "$log")"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/storage-pairs.XXXXXX")

# A process started here, ended by its id only while that id is still the
# process that was started (the start time the kernel gives matches).
end_process() { # pid, start time
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    # shellcheck disable=SC2086 # the fields after the name, one word each
    set -- "$1" "$2" $stat
    [ "${22}" = "$2" ] && kill -KILL "$1" 2>/dev/null
    return 0
}

cleanup() {
    set +e
    local pid start mounts mount rounds=0 device file
    # The namespaces' first processes (their mounts go with them) and the FUSE
    # daemons: the ones still running.
    if [ -f "$work/pids" ]; then
        while read -r pid start; do end_process "$pid" "$start"; done <"$work/pids"
        sleep 0.2
    fi
    # What is still mounted under the folder, deepest first.
    while mounts=$(awk -v w="$work/" 'index($5, w) == 1 { print $5 }' /proc/self/mountinfo | sort -r) &&
        [ -n "$mounts" ] && [ $rounds -lt 5 ]; do
        for mount in $mounts; do umount -l "$mount" 2>/dev/null; done
        rounds=$((rounds + 1))
    done
    # Loop devices on files of the folder.
    losetup -n -l -O NAME,BACK-FILE 2>/dev/null | while read -r device file; do
        case $file in "$work"/*) losetup -d "$device" ;; esac
    done
    if awk -v w="$work/" 'index($5, w) == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
        echo "storage_pairs.sh: could not unmount everything under $work; left it" >&2
    else
        rm -rf --one-file-system "$work"
    fi
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The pairs are chosen, run and checked by the Python below, which undoes what
# each setup made as it ends it; stopped by a signal, it is told to end, and
# what it leaves is undone here.
stop() {
    kill -TERM "$python" 2>/dev/null
    wait "$python"
    exit "$1"
}
pairs() {
QV_ROOTLESS_CONTAINER=$root/tests/rootless_container.sh \
    python3 - "$work" "$varnock" "$quarlin" "$pairs" "$seed" "$log" "$list" "$@" <<'PYTHON'
import ctypes, hashlib, os, pwd, random, select, shutil, signal, subprocess, sys, time

# Ended by a signal, it undoes what it made on the way out, as on any end.
for number in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(number, lambda n, _: sys.exit(128 + n))

work, varnock, quarlin, pairs_per_setup, seed, log_path, list_only = sys.argv[1:8]
container_script = os.environ["QV_ROOTLESS_CONTAINER"]
wanted = sys.argv[8:]
pairs_per_setup, seed = int(pairs_per_setup), int(seed)
programs = {"varnock": varnock, "quarlin": quarlin}
MiB = 1 << 20

# --- The rendering the outputs are checked against --------------------------

texts = {"varnock": [b"%02X " % b for b in range(256)], "quarlin": [b"%d " % b for b in range(256)]}
rendered = {}

def rendering_digest(data, program):
    key = (hashlib.sha256(data).digest(), program)
    if key not in rendered:
        table, h = texts[program], hashlib.sha256()
        for at in range(0, len(data), 1 << 16):
            h.update(b"".join(map(table.__getitem__, data[at:at + (1 << 16)])))
        rendered[key] = h.digest()
    return rendered[key]

# --- Small steps ------------------------------------------------------------

log = None

def note(text):
    log.write(text + "\n")
    log.flush()

def sh(*command, **kw):
    done = subprocess.run(list(command), stdin=subprocess.DEVNULL, capture_output=True, text=True, **kw)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: status {done.returncode}: {done.stderr.strip()}")
    return done.stdout

def read(path):
    with open(path, "rb") as f:
        return f.read()

def write(path, data):
    with open(path, "wb") as f:
        f.write(data)

def start_time(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(") ", 1)[1].split()[19]

def remember_process(pid):
    with open(os.path.join(work, "pids"), "a") as f:
        f.write(f"{pid} {start_time(pid)}\n")

def mounted_at(path):
    path = os.path.abspath(path)
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)

libc = ctypes.CDLL(None, use_errno=True)
MS_RDONLY = 1
PR_SET_PDEATHSIG = 1
CLONE_NEWUSER, CLONE_NEWNS, CLONE_NEWPID = 0x10000000, 0x00020000, 0x20000000

class Undo:
    """What a setup made, undone last first, each step whatever the others do."""
    def __init__(self):
        self.steps = []
    def add(self, step):
        self.steps.append(step)
    def run(self):
        while self.steps:
            step = self.steps.pop()
            try:
                step()
            except Exception as e:
                note(f"undo: {e}")

def unmount(path):
    for _ in range(50):
        if subprocess.run(["umount", path], capture_output=True).returncode == 0:
            return
        time.sleep(0.1)
    sh("umount", "-l", path)

def mount(undo, source, target, *options):
    os.makedirs(target, exist_ok=True)
    sh("mount", *options, source, target)
    undo.add(lambda: unmount(target))

def tmpfs(undo, target, size="512m"):
    mount(undo, "tmpfs", target, "-t", "tmpfs", "-o", f"size={size}")

def loop_device(undo, image, read_only=False):
    device = sh("losetup", "-f", "--show", *(["-r"] if read_only else []), image).strip()
    undo.add(lambda: sh("losetup", "-d", device))
    return device

def mount_from_file(undo, image, target, fstype):
    """mount(2) with the image file itself as the source: no loop device."""
    os.makedirs(target, exist_ok=True)
    if libc.mount(image.encode(), target.encode(), fstype.encode(), MS_RDONLY, None) != 0:
        raise RuntimeError(f"mount {image}: {os.strerror(ctypes.get_errno())}")
    undo.add(lambda: unmount(target))

def fuse(undo, command, target):
    """A FUSE daemon in the foreground, a child of this script, ended when unmounted."""
    os.makedirs(target, exist_ok=True)
    daemon = subprocess.Popen(command + ["-f"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    remember_process(daemon.pid)
    def end():
        if mounted_at(target):
            subprocess.run(["fusermount", "-u", target], capture_output=True)
            if mounted_at(target):
                unmount(target)
        try:
            daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
    undo.add(end)
    for _ in range(100):
        if mounted_at(target):
            return
        if daemon.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError(f"{' '.join(command)}: not mounted")

def image(path, size):
    with open(path, "wb") as f:
        f.truncate(size)

# --- Files, their names, and the runs ---------------------------------------

class Place:
    """A folder: the names a run gives it, the name this script reads and writes
    it by, and whether a run may write there."""
    def __init__(self, group, names, access=None, writable=True, hard_links=True, layers=None):
        self.group, self.names = group, names
        self.access = access or names[0]
        self.writable, self.hard_links = writable, hard_links
        self.layers = layers  # an overlay's (upper, [lowers, top first], folder in them)

class File:
    def __init__(self, place, rel, what, data=None):
        self.place, self.rel, self.what = place, rel, what
        self.data = data            # what it holds (pool files: what it is put back to)
        self.partner = None         # a different file with the same bytes (reflink, image's source)
    @property
    def path(self):
        return os.path.join(self.place.access, self.rel)
    def name(self, rng):
        return os.path.join(rng.choice(self.place.names), self.rel)
    def layer_names(self):
        """The names of this very file in an overlay's layers: its upper file,
        and the lower file that holds its data where it was not copied up."""
        if not self.place.layers:
            return []
        upper, lowers, folder = self.place.layers
        rel = os.path.join(folder, self.rel)
        below = next((os.path.join(l, rel) for l in lowers if os.path.lexists(os.path.join(l, rel))), None)
        above = os.path.join(upper, rel)
        if os.path.lexists(above):
            try:
                os.getxattr(above, "trusted.overlay.metacopy")
                return [above] + ([below] if below else [])
            except OSError:
                return [above]
        return [below] if below else []

def random_size(rng):
    r = rng.random()
    if r < 0.15:
        return 0
    if r < 0.30:
        return rng.choice([1, 2, 3, 511, 512, 4095, 4096, 4097, 65536, 524288, 524289, rng.randint(1, 8192)])
    return rng.randint(0, 3 * MiB)

def fill(place, rel, size, what):
    data = os.urandom(size)
    f = File(place, rel, what, data)
    os.makedirs(os.path.dirname(f.path), exist_ok=True)
    write(f.path, data)
    return f

def escapes(data):
    return "=" + "".join(f"\\x{b:02x}" for b in data)

class HostRuns:
    where = "host"
    def __call__(self, program, source, target, make=None):
        command = [programs[program], source, target]
        if make is not None:  # the input made by a shell just before it starts the program, as a script would
            command = ["bash", "-c", 'printf "%b" "${1#=}" >"$2" && exec "$3" "$2" "$4"', "-", escapes(make),
                       source, programs[program], target]
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, cwd=work, timeout=300)
        return done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")

class NamespaceRuns:
    """The programs run by a shell in the container: one line per run in, the
    console text (standard error with it) and the status out."""
    where = "inside"
    def __init__(self, runner):
        self.runner = runner
    def __call__(self, program, source, target, make=None):
        made = "" if make is None else escapes(make)
        self.runner.stdin.write(f"/opt/qv/{program}\t{source}\t{target}\t{made}\n".encode())
        self.runner.stdin.flush()
        if not select.select([self.runner.stdout], [], [], 300)[0]:
            raise RuntimeError("the container's shell does not answer")
        line = self.runner.stdout.readline().decode("latin-1").rstrip("\n")
        text, _, status = line.rpartition("|")
        return int(status or -1), text.replace("\\n", "\n"), ""

class DirectRuns:
    """The programs started by this process itself, once it has become the
    runner: the root of a rootless container (entered its namespaces) or its
    user on the host. A control may give the input on standard input, or by
    its name while descriptor 3 of the run is open on it too."""
    ways = ("name", "standard input", "descriptor 3")
    scripts = {"name": 'exec "$3" "$2" "$4"', "standard input": 'exec "$3" /dev/stdin "$4" <"$2"',
               "descriptor 3": 'exec 3<"$2"; exec "$3" "$2" "$4"'}
    def __init__(self, where, programs_at, cwd):
        self.where, self.programs_at, self.cwd = where, programs_at, cwd
    def __call__(self, program, source, target, make=None, way="name"):
        script = self.scripts[way]
        if make is not None:  # the input made by the shell at once before it starts the program
            script = 'printf "%b" "${1#=}" >"$2" && ' + script
        command = ["bash", "-c", script, "-", "" if make is None else escapes(make), source,
                   os.path.join(self.programs_at, program), target]
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, cwd=self.cwd, timeout=300)
        return done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")

refusals = ("create Error InFile\n", "create Error OutFile\n")

class Count:
    def __init__(self, name):
        self.name = name
        self.pairs = self.converted = self.refused = self.safe_refused = self.damaged = 0
        self.left = self.wrong = self.cut = self.other = self.controls = self.controls_converted = 0
        self.findings = []
        self.messages = {}
        self.safe_ways = {}
    def line(self):
        return (f"{self.name}: {self.pairs} pairs, {self.converted} converted, {self.refused} refused "
                f"({self.safe_refused} of them safe), {self.damaged} damaged, {self.left} left behind")
    def rest(self):
        told = ", ".join(f"{n} \"{m.strip()}\"".replace("\n", "\\n") for m, n in sorted(self.messages.items()))
        return (f"  {self.wrong} wrong outputs, {self.cut} existing outputs cut by a refused run, "
                f"{self.other} other ends, {self.controls} unsafe pairs ({self.controls_converted} of them converted); "
                f"messages: {told}")

def identity(path):
    """What a run may take two files for one by: device, inode number, size and
    time of the last change (nanoseconds), as the script's name shows them."""
    try:
        st = os.stat(path)
    except OSError:
        return "none"
    return f"dev {st.st_dev:#x} ino {st.st_ino} size {st.st_size} mtime {st.st_mtime_ns}"

def read_or_say(path):
    try:
        return read(path)
    except OSError as e:
        return f"unreadable: {e}".encode()

def run_pair(setup, count, program, source, source_name, target, target_name, kind, safe, make=None, given="name"):
    """One run, checked. source and target are Files (target may not exist yet).
    The input is read before and after the run by this script's own name of it
    and, where the run is on the host, by the name the run was given too (a
    FUSE mirror's cache may show other bytes than the folder behind it); the
    output by the name the run was given. An input the run's shell makes
    just before the run (make) is taken to hold what it was given."""
    host = setup.runs.where == "host"
    source_paths = [source.path] + ([source_name] if host and source_name != source.path else [])
    target_path = target_name if host else target.path
    before = [read(p) for p in source_paths] if make is None else [make] * len(source_paths)
    if before[0] != before[-1]:
        note(f"the input's names show different bytes before the run: {source_paths}")
    existed = os.path.lexists(target.path)
    target_before = read(target.path) if existed and os.path.isfile(target.path) else None
    source_id, target_id = identity(source.path), identity(target.path)
    way = {} if given == "name" else {"way": given}  # how the input is given, where not by its name
    status, console, errors = setup.runs(program, source_name, target_name, make, **way)
    if make is not None:
        source_id = identity(source.path)
    after = [read_or_say(p) for p in source_paths]
    count.pairs += 1
    count.messages[console] = count.messages.get(console, 0) + 1
    problems = []
    damaged = after != before
    if damaged:
        count.damaged += 1
        problems.append("INPUT DAMAGED")
    if console == "Source eof\n":
        count.converted += 1
        if not safe:
            count.controls_converted += 1
            problems.append("UNSAFE PAIR CONVERTED")
        try:
            got = hashlib.sha256(read(target_path)).digest()
        except OSError:
            got = None
        if got != rendering_digest(before[-1], program):
            count.wrong += 1
            problems.append("wrong output")
    elif console in refusals:
        count.refused += 1
        if safe:
            count.safe_refused += 1
            problems.append("safe pair refused")
            output = ("new" if target_before is None else "existing, the input's size"
                      if len(target_before) == len(before[-1]) else "existing, another size")
            way = f"{source.place.group} -> {target.place.group} ({output})"
            count.safe_ways[way] = count.safe_ways.get(way, 0) + 1
        if not existed and os.path.lexists(target.path):
            count.left += 1
            problems.append("left behind")
        if target_before is not None and source.path != target.path and read(target.path) != target_before:
            count.cut += 1
            problems.append("existing output cut")
    else:
        count.other += 1
        problems.append("other end")
    if status != 0 or errors:
        problems.append(f"status {status}, standard error {errors!r}")
    on = "" if given == "name" else f" (the input on {given})"
    line = (f"[{setup.runs.where}] {program} {source_name} {target_name}{on}  ->  {console!r}"
            f"  | input: {source.what}, {len(before[-1])} bytes; output: {kind}")
    note(("FINDING " + "; ".join(problems) + ": " if problems else "ok: ") + line +
         f"  | before the run: input {source_id}; output {target_id}")
    if problems:
        count.findings.append("; ".join(problems) + ": " + line)
    return console, damaged

class Setup:
    def __init__(self, name, runs, places, out_groups=None):
        self.name, self.runs, self.places = name, runs, places
        self.groups = sorted({p.group for p in places})
        self.out_groups = out_groups or sorted({p.group for p in places if p.writable})
        self.pool = []
        self.fresh = 0
        self.layers_in_sight = runs.where == "host"  # an overlay's layers have names the runs can give
        self.become = None   # for a setup of another user: makes this process that user (see run_setup_as)
        self.prepare = None  # ... and then makes the pool, as that user
    def writable(self, group):
        return [p for p in self.places if p.group == group and p.writable]
    def new_rel(self, stem):
        self.fresh += 1
        return f"{stem}-{self.fresh}"

def put_back(setup, f, names=()):
    """A pool file the run wrote is given its bytes again, under every name of it."""
    if setup.runs.where == "host":
        names = list(names) + [os.path.join(d, f.rel) for d in f.place.names]
    for path in [f.path] + f.layer_names() + list(names):
        try:
            if read(path) != f.data:
                write(path, f.data)
        except OSError:
            pass

def remove(path):
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    except FileNotFoundError:
        pass

def random_pair(setup, count, rng):
    program = rng.choice(["varnock", "quarlin"])
    made = []
    in_group = rng.choice(setup.groups)
    pool = [f for f in setup.pool if f.place.group == in_group]
    places = setup.writable(in_group)
    make = None
    if pool and (rng.random() < 0.7 or not places):
        source = rng.choice(pool)
    elif rng.random() < 0.4:  # by the run's shell, at once before the program starts: within a clock tick
        make = os.urandom(rng.choice([0, 1, 2, 3, rng.randint(4, 64)]))
        source = File(rng.choice(places), setup.new_rel("in"), "made by the shell at once before the run", make)
        made.append(source)
    else:
        source = fill(rng.choice(places), setup.new_rel("in"), random_size(rng), "made just now")
        made.append(source)
    out_group = rng.choice(setup.out_groups)
    place = rng.choice(setup.writable(out_group))
    r = rng.random()
    others = [f for f in setup.pool if f is not source and f.place.writable and f.place.group == out_group]
    if r < 0.5:
        target, kind = File(place, setup.new_rel("new"), "new"), "new"
        made.append(target)
    elif r < 0.75:
        target = fill(place, setup.new_rel("same"), len(source.data), "")
        kind = "existing, of the input's size, made just now"
        made.append(target)
    elif others and rng.random() < 0.6:
        target = source.partner if source.partner in others and rng.random() < 0.5 else rng.choice(others)
        kind = f"existing: {target.what}, {len(target.data)} bytes"
    else:
        target = fill(place, setup.new_rel("other"), random_size(rng), "")
        kind = f"existing, made just now, {len(target.data)} bytes"
        made.append(target)
    try:
        run_pair(setup, count, program, source, source.name(rng), target, target.name(rng), kind, True, make)
    finally:
        for f in made:
            remove(f.path)
        for f in (source, target):
            if f not in made and f.data is not None:
                put_back(setup, f)

def control(setup, count, rng):
    """One file under two of its names: must be refused."""
    program = rng.choice(["varnock", "quarlin"])
    pool = [f for f in setup.pool if f.place.writable]
    if not pool:
        return False
    f = rng.choice(pool)
    names = [os.path.join(d, f.rel) for d in f.place.names]
    names.append(os.path.join(f.place.names[0], "..", os.path.basename(f.place.names[0]), f.rel))
    made = []
    if f.place.hard_links:  # made first: a link made through an overlay copies its file up
        link = f.path + ".hl"
        os.link(f.path, link)
        made.append(link)
    layer_names = f.layer_names()
    if setup.layers_in_sight:
        names += layer_names
    if f.place.hard_links:
        names.append(os.path.join(rng.choice(f.place.names), f.rel + ".hl"))
    links = [p for p in setup.places if p.writable and p.group != f.place.group]
    if links:
        at = rng.choice(links)
        rel = setup.new_rel("symlink")
        os.symlink(f.name(rng), os.path.join(at.access, rel))
        made.append(os.path.join(at.access, rel))
        names.append(os.path.join(rng.choice(at.names), rel))
    # Not two layers' files alone: the upper file of a metacopy and the lower
    # one that holds its data are two files of the layers' file system.
    source_name, target_name = rng.sample(names, 2)
    while source_name in layer_names and target_name in layer_names:
        source_name, target_name = rng.sample(names, 2)
    way = rng.choice(setup.runs.ways) if hasattr(setup.runs, "ways") else "name"
    count.controls += 1
    try:
        run_pair(setup, count, program, f, source_name, f, target_name, "the same file", False, given=way)
    finally:
        for path in made:
            remove(path)
        put_back(setup, f, layer_names)
    return True

def run_setup(setup, rng):
    if setup.become is not None:
        return run_setup_as(setup, rng)
    count = Count(setup.name)
    note(f"== {setup.name}: {len(setup.pool)} files in the pool")
    for f in setup.pool:
        note(f"   pool: {f.path} ({f.what}, {len(f.data)} bytes)")
    for _ in range(pairs_per_setup):
        random_pair(setup, count, rng)
        if rng.random() < 0.1:
            control(setup, count, rng)
    report(count)

def run_setup_as(setup, rng):
    """A setup of another user, tried in a child process that becomes that user
    (enters the container), makes the pool and runs the pairs."""
    sys.stdout.flush()
    child = os.fork()
    if child == 0:
        status = 0
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)  # ends with this script however it ends
        try:
            setup.become()
            setup.prepare(setup)
            setup.become = None
            run_setup(setup, rng)
        except BaseException as e:
            print(f"{setup.name}: could not be tried: {e}")
            note(f"{setup.name}: could not be tried: {e!r}")
            status = 1
        sys.stdout.flush()
        os._exit(status)
    os.waitpid(child, 0)

def report(count):
    print(count.line())
    print(count.rest())
    if count.safe_ways:
        print("  safe pairs refused: " + ", ".join(f"{n} {w}" for w, n in sorted(count.safe_ways.items())))
    for finding in count.findings[:12]:
        print("    " + finding)
    if len(count.findings) > 12:
        print(f"    ... {len(count.findings) - 12} more in the log")
    note(count.line())
    note(count.rest())
    sys.stdout.flush()

# --- Containers ---------------------------------------------------------------

in_namespace = r'''
set -e
merged=$1 data=$2 enter=$3 options=$4
# The overlay mounted here only, where the host does not see it.
[ -z "$options" ] || mount -t overlay overlay -o "$options" "$merged"
mount -t tmpfs -o size=512m tmpfs "$merged/tmp"
mount --bind "$data" "$merged/data"
mount -t proc proc "$merged/proc"
mount -t tmpfs -o size=1m,mode=755 tmpfs "$merged/dev"
for node in null zero full random urandom; do
    : >"$merged/dev/$node"
    mount --bind "/dev/$node" "$merged/dev/$node"
done
cd "$merged"
if [ "$enter" = pivot_root ]; then
    pivot_root . .oldroot
    exec /bin/bash /opt/runner pivot_root
fi
exec chroot . /bin/bash /opt/runner chroot
'''

runner = r'''
[ "$1" != pivot_root ] || umount -l /.oldroot
cd /
echo ready
while IFS=$'\t' read -r program source target make; do
    # "=" and the bytes (as printf's escapes): the input is made just before the run.
    [ -z "$make" ] || printf '%b' "${make#=}" >"$source"
    text=$("$program" "$source" "$target" </dev/null 2>&1; printf '|%d' $?)
    printf '%s\n' "${text//$'\n'/\\n}"
done
'''

def base_layer(layer):
    """What the container's lowest layer holds to run the programs: a shell,
    umount, the programs, and the libraries ldd names for each."""
    tools = [shutil.which("bash"), shutil.which("umount")]
    for d in ["tmp", "proc", "dev", "data", ".oldroot", "srv", "var/lib/app", "opt/qv"]:
        os.makedirs(os.path.join(layer, d), exist_ok=True)
    def copy(source, target):
        target = os.path.join(layer, target.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.realpath(source), target)
    for tool in tools:
        copy(tool, "/bin/" + os.path.basename(tool))
    for name, program in programs.items():
        copy(program, "/opt/qv/" + name)
    for binary in tools + list(programs.values()):
        listed = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout  # none if static
        for line in listed.splitlines():
            parts = line.split()
            path = next((p for p in parts if p.startswith("/")), None)
            if path:
                copy(path, path)
    write(os.path.join(layer, "opt/runner"), runner.encode())

def container(undo, rng, options, split=False, private=False, enter="pivot_root", views=("inside", "host")):
    top = os.path.join(work, "container")
    disk = os.path.join(top, "disk.img")
    os.makedirs(top)
    undo.add(lambda: shutil.rmtree(top, ignore_errors=True))
    image(disk, 1024 * MiB)
    sh("mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", disk)
    host = os.path.join(top, "host")
    mount(undo, loop_device(undo, disk), host)
    lowers = [os.path.join(host, "layers", n) for n in ("l3", "l2", "l1")]  # top first
    if split:
        other = os.path.join(top, "other")
        tmpfs(undo, other)
        upper, workdir = os.path.join(other, "upper"), os.path.join(other, "work")
    else:
        upper, workdir = os.path.join(host, "layers", "upper"), os.path.join(host, "layers", "work")
    merged, data = os.path.join(top, "merged"), os.path.join(host, "data")
    for d in lowers + [upper, workdir, merged, data]:
        os.makedirs(d, exist_ok=True)
    base_layer(lowers[-1])
    seen = {}  # what the merged folder shows of srv/: each name from the top layer that has it
    for depth, layer in enumerate(lowers):
        layer_name = f"lower layer {3 - depth}"
        for n in range(11):
            rel = f"l{3 - depth}-{n}" if n < 8 else f"shared-{n - 8}"  # shared-*: in every layer
            size = [0, 4096][n] if n < 2 else random_size(rng)
            data_bytes = os.urandom(size)
            os.makedirs(os.path.join(layer, "srv"), exist_ok=True)
            write(os.path.join(layer, "srv", rel), data_bytes)
            seen.setdefault(rel, (layer_name, data_bytes))
    ov = f"lowerdir={':'.join(lowers)},upperdir={upper},workdir={workdir}{options}"
    if not private:
        mount(undo, "overlay", merged, "-t", "overlay", "-o", ov)
    script = [in_namespace, "ns", merged, data, enter, ov if private else ""]
    shell = subprocess.Popen(["unshare", "-m", "-p", "-f", "--kill-child", "--mount-proc", "--", "bash", "-c"]
                             + script, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
    remember_process(shell.pid)
    def end():
        try:
            shell.stdin.close()
            shell.wait(timeout=10)
        except Exception:
            shell.kill()
            shell.wait()
    undo.add(end)
    if not select.select([shell.stdout], [], [], 30)[0] or shell.stdout.readline() != b"ready\n":
        raise RuntimeError("the container did not start")
    with open(f"/proc/{shell.pid}/task/{shell.pid}/children") as f:
        pid = int(f.read().split()[0])
    remember_process(pid)
    inner = f"/proc/{pid}/root"
    layers = (upper, lowers)
    def places(view):
        host_view = view == "host"
        def names(path, on_host=None):
            if not host_view:
                return [path]
            return ([on_host] if on_host else []) + [inner + path]
        return [
            Place("overlay", names("/srv", None if private else merged + "/srv"), inner + "/srv",
                  layers=layers + ("srv",)),
            Place("overlay", names("/var/lib/app", None if private else merged + "/var/lib/app"),
                  inner + "/var/lib/app", layers=layers + ("var/lib/app",)),
            Place("data", names("/data", data), data),
            Place("tmp", names("/tmp"), inner + "/tmp"),
        ]
    inside = places("inside")
    srv, app, dat, tmp = inside
    pool = [File(srv, rel, f"{layer_name} file", d) for rel, (layer_name, d) in seen.items()]
    # Within a second or so: files copied up, files whose attributes alone
    # were copied up (metacopy), new files of the upper layer, of /data, of /tmp.
    lowers_seen = [f for f in pool]
    rng.shuffle(lowers_seen)
    for f in lowers_seen[:4]:
        f.data += b"+"
        with open(f.path, "ab") as out:
            out.write(b"+")
        f.what += ", copied up (appended to)"
    for f in lowers_seen[4:8]:
        os.chmod(f.path, 0o600)
        f.what += ", its attributes changed" + (" (metacopy)" if "metacopy=on" in options else " (copied up)")
    for place, stem in ((app, "a"), (dat, "d"), (tmp, "t")):
        for n in range(8):
            size = [0, 4096][n] if n < 2 else random_size(rng)
            pool.append(fill(place, f"{stem}-{n}", size, {"a": "new upper-layer file", "d": "file of /data",
                                                         "t": "file of /tmp"}[stem]))
    setups = []
    for view in views:
        ps = places(view)
        s = Setup(None, NamespaceRuns(shell) if view == "inside" else HostRuns(), ps)
        s.pool = [File(ps[inside.index(f.place)], f.rel, f.what, f.data) for f in pool]
        setups.append((view, s))
    return setups

# --- Rootless containers -----------------------------------------------------

def unused_user():
    """The first user id from 1001 on that names no account: the container's user."""
    user = 1001
    while True:
        try:
            pwd.getpwuid(user)
        except KeyError:
            return user
        user += 1

def enter_container(pid):
    """This process from here on the root of the container whose first process
    is pid: in its user, mount and process namespaces (the programs it starts
    are in the last), as uid 0 there, the user on the host."""
    # All opened first: once in its mount namespace, /proc is the container's.
    kinds = (("user", CLONE_NEWUSER), ("mnt", CLONE_NEWNS), ("pid", CLONE_NEWPID))
    fds = [(kind, flag, os.open(f"/proc/{pid}/ns/{kind}", os.O_RDONLY)) for kind, flag in kinds]
    for kind, flag, fd in fds:
        if libc.setns(fd, flag) != 0:
            raise RuntimeError(f"setns {kind}: {os.strerror(ctypes.get_errno())}")
        os.close(fd)
    os.setgroups([])
    os.setgid(0)
    os.setuid(0)
    os.chdir("/")

def become_user(user):
    os.setgroups([])
    os.setgid(user)
    os.setuid(user)

def fill_owned(place, rel, size, what, owner):
    f = fill(place, rel, size, what)
    os.chown(f.path, owner, owner)
    return f

def rootless_pool(setup, rng, lowers, owners, stem):
    """Files of a rootless container's view, made by its runner: files of the
    overlays' lower layers (written there before the overlay is asked for
    them), some copied up, and new files of every folder, each of the owner
    its folder has (a user of the container's, in a folder of its)."""
    pool = []
    for place, (layer, folder) in lowers.items():
        os.makedirs(os.path.join(layer, folder), exist_ok=True)
        for n in range(6):
            size = [0, 4096][n] if n < 2 else random_size(rng)
            data = os.urandom(size)
            write(os.path.join(layer, folder, f"{stem}l-{n}"), data)
            pool.append(File(place, f"{stem}l-{n}", "lower layer file", data))
        for f in pool[-2:]:
            f.data += b"+"
            with open(f.path, "ab") as out:
                out.write(b"+")
            f.what += ", copied up (appended to)"
    for place in setup.places:
        os.makedirs(place.access, exist_ok=True)
        owner = owners.get(place.group, os.getuid())
        os.chown(place.access, owner, owner)
        for n in range(5):
            size = [0, 4096][n] if n < 2 else random_size(rng)
            pool.append(fill_owned(place, f"{stem}{n}", size, f"file of {place.group}", owner))
    setup.pool = pool

def rootless(undo, rng, root_kind, views):
    """A container of an ordinary user as rootless container tools make one
    (tests/rootless_container.sh): its root an overlay (the kernel's with
    userxattr, or fuse-overlayfs) and the other kind at /srv, their layers
    under the user's home, the home bound at /home/user, a tmpfs /tmp. Tried
    by its root from inside (".../inside", as uid 0 there, the user on the
    host), on files of its own and of uid 1000 there, and, where its root is
    the kernel's overlay, by the user from the host (".../host": the home by
    its own name and through /proc/PID/root, the container's files through
    that). A bindfs mirror of a folder of the root's own in the home gives
    both names of its files."""
    top = os.path.join(work, f"rootless-{root_kind}")
    os.makedirs(top)
    os.chmod(work, 0o755)
    os.chmod(top, 0o755)
    undo.add(lambda: shutil.rmtree(top, ignore_errors=True))
    user = unused_user()
    pid = int(sh("bash", container_script, "start", top, str(user), varnock, quarlin, root_kind).split()[0])
    undo.add(lambda: sh("bash", container_script, "stop", top))
    remember_process(pid)
    storage = "/home/user/storage"
    setups = []
    if "inside" in views:
        root_overlay = Place("root overlay", ["/var/lib/app"],
                             layers=(f"{storage}/root/upper", [f"{storage}/root/lower"], "var/lib/app"))
        places = [root_overlay, Place("home", ["/home/user/files"]), Place("home, uid 1000's", ["/home/user/theirs"]),
                  Place("mirror", ["/home/user/mirrored", "/home/user/mirror"], access="/home/user/mirrored"),
                  Place("tmp", ["/tmp/files"]), Place("tmp, uid 1000's", ["/tmp/theirs"])]
        lowers = {root_overlay: (f"{storage}/root/lower", "var/lib/app")}
        if root_kind == "native":
            # fuse-overlayfs at /srv; the kernel's overlay at /srv under a
            # fuse-overlayfs root names layers no name in the container leads
            # to: its files stand for anything, as an overlay's out of sight.
            srv = Place("overlay at /srv", ["/srv/data"], layers=(f"{storage}/srv/upper", [f"{storage}/srv/lower"], "data"))
            places.append(srv)
            lowers[srv] = (f"{storage}/srv/lower", "data")
        inside = Setup(None, DirectRuns("inside", "/opt/qv", "/"), places)
        inside.layers_in_sight = True
        inside.become = lambda: enter_container(pid)
        def prepare_inside(setup, lowers=lowers):
            rootless_pool(setup, rng, lowers, {"home, uid 1000's": 1000, "tmp, uid 1000's": 1000}, "i")
            os.makedirs("/home/user/mirror", exist_ok=True)
            sh("bindfs", "--no-allow-other", "/home/user/mirrored", "/home/user/mirror")
        inside.prepare = prepare_inside
        setups.append(("inside", inside))
    if "host" in views:
        home, inner = os.path.join(top, "home"), f"/proc/{pid}/root"
        root_overlay = Place("root overlay", [inner + "/var/lib/app"],
                             layers=(f"{home}/storage/root/upper", [f"{home}/storage/root/lower"], "var/lib/app"))
        places = [root_overlay, Place("home", [f"{home}/files", inner + "/home/user/files"], access=f"{home}/files"),
                  Place("tmp", [inner + "/tmp/files"])]
        lowers = {root_overlay: (f"{home}/storage/root/lower", "var/lib/app")}
        host = Setup(None, DirectRuns("host", inner + "/opt/qv", top), places)
        host.become = lambda: become_user(user)
        host.prepare = lambda setup, lowers=lowers: rootless_pool(setup, rng, lowers, {}, "h")
        setups.append(("host", host))
    return setups

# --- Plain file systems -------------------------------------------------------

def plain(undo, rng, kind):
    top = os.path.join(work, kind)
    os.makedirs(top)
    undo.add(lambda: shutil.rmtree(top, ignore_errors=True))
    scratch = Place("other file system", [os.path.join(top, "scratch")])
    tmpfs(undo, scratch.access)
    m = os.path.join(top, "m")
    alias = os.path.join(top, "alias")
    places = [scratch]
    def pool_of(place, stem, n=10):
        files = []
        for i in range(n):
            size = [0, 4096][i] if i < 2 else random_size(rng)
            files.append(fill(place, f"{stem}-{i}", size, f"file of {kind}"))
        return files
    pool = pool_of(scratch, "s", 6)
    if kind in ("ext4", "xfs", "btrfs", "tmpfs", "fuse2fs"):
        if kind == "tmpfs":
            tmpfs(undo, m)
        elif kind == "fuse2fs":
            disk = os.path.join(top, "disk.img")
            image(disk, 512 * MiB)
            sh("mkfs.ext4", "-q", "-F", "-O", "^has_journal", disk)
            fuse(undo, ["fuse2fs", disk, m], m)
        else:
            disk = os.path.join(top, "disk.img")
            image(disk, 512 * MiB)
            sh(f"mkfs.{kind}", *({"ext4": ["-q", "-F"], "xfs": ["-q", "-f"], "btrfs": ["-q", "-f"]}[kind]), disk)
            mount(undo, loop_device(undo, disk), m)
        folders = ["a", "b"]
        if kind == "btrfs":
            sh("btrfs", "subvolume", "create", os.path.join(m, "b"))
        names = [m] if kind == "fuse2fs" else [m, alias]
        if kind != "fuse2fs":
            mount(undo, m, alias, "--bind")
        for folder in folders:
            os.makedirs(os.path.join(m, folder), exist_ok=True)
            place = Place(kind, [os.path.join(n, folder) for n in names])
            places.append(place)
            pool += pool_of(place, folder)
        if kind == "btrfs":  # reflinked copies: their own files, sharing the same extents
            a, b = places[1], places[2]
            for f in [f for f in pool if f.place is a][2:6]:
                copy = File(b, f.rel + ".reflink", "reflinked copy", f.data)
                sh("cp", "--reflink=always", f.path, copy.path)
                f.partner, copy.partner = copy, f
                pool.append(copy)
    elif kind == "bindfs":
        real = os.path.join(top, "real")
        os.makedirs(real)
        fuse(undo, ["bindfs", real, m], m)
        place = Place(kind, [m, real], access=real)
        places.append(place)
        pool += pool_of(place, "f")
    else:  # read-only images: squashfs, erofs, erofs-file, squashfuse
        source = Place("image's source folder", [os.path.join(top, "source")])
        os.makedirs(source.access)
        originals = pool_of(source, "f", 12)
        disk = os.path.join(top, "disk.img")
        if kind in ("squashfs", "squashfuse"):
            sh("mksquashfs", source.access, disk, "-quiet", "-noappend")
        else:
            sh("mkfs.erofs", "--quiet", disk, source.access)
        if kind == "erofs-file":
            mount_from_file(undo, disk, m, "erofs")
        elif kind == "squashfuse":
            fuse(undo, ["squashfuse", disk, m], m)
        else:
            mount(undo, loop_device(undo, disk, read_only=True), m, "-o", "ro")
        image_place = Place(kind, [m], writable=False, hard_links=False)
        places += [source, image_place]
        for f in originals:
            copy = File(image_place, f.rel, f"file of the {kind} image", f.data)
            copy.partner, f.partner = f, copy
            pool += [f, copy]
    s = Setup(None, HostRuns(), places)
    s.pool = pool
    return [("", s)]

# --- Images as the output of a file in them, and the other way round ----------

def image_cases():
    """Each case on an image of its own: the run must be refused, the image and
    the file in it left as they were."""
    count = Count("images")
    cases = [("erofs-file", "in image"), ("erofs-file", "image"), ("fuse2fs", "in image"), ("fuse2fs", "image"),
             ("squashfuse", "in image"), ("squashfuse", "image"), ("ext4", "in image"), ("ext4", "image"),
             ("ext4", "in device"), ("ext4", "device"), ("erofs", "in image"), ("erofs", "image"),
             ("squashfs", "in image"), ("squashfs", "image")]
    for kind, direction in cases:
        for program in ("varnock", "quarlin"):
            undo = Undo()
            top = os.path.join(work, "image")
            try:
                os.makedirs(top)
                undo.add(lambda: shutil.rmtree(top, ignore_errors=True))
                image_case(undo, top, kind, direction, program, count)
            finally:
                undo.run()
    report(count)

def image_case(undo, top, kind, direction, program, count):
    m, disk, source = os.path.join(top, "m"), os.path.join(top, f"{kind}.img"), os.path.join(top, "source")
    os.makedirs(source)
    payload = os.urandom(100000)
    device = None
    if kind in ("fuse2fs", "ext4"):
        image(disk, 32 * MiB)
        sh("mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
           *(["-O", "^has_journal"] if kind == "fuse2fs" else []), disk)
        if kind == "fuse2fs":
            fuse(undo, ["fuse2fs", disk, m], m)
        else:
            device = loop_device(undo, disk)
            mount(undo, device, m, "-o", "noatime")
        write(os.path.join(m, "in"), payload)
    else:
        write(os.path.join(source, "in"), payload)
        if kind == "squashfs" or kind == "squashfuse":
            sh("mksquashfs", source, disk, "-quiet", "-noappend")
        else:
            sh("mkfs.erofs", "--quiet", disk, source)
        if kind == "erofs-file":
            mount_from_file(undo, disk, m, "erofs")
        elif kind == "squashfuse":
            fuse(undo, ["squashfuse", disk, m], m)
        else:
            device = loop_device(undo, disk, read_only=True)
            mount(undo, device, m, "-o", "ro")
    os.sync()
    inner = File(Place(kind, [m]), "in", f"file of the {kind} image", payload)
    holder = File(Place("holder", [top]), os.path.basename(disk), f"the {kind} image")
    if device:
        holder_device = File(Place("device", [os.path.dirname(device)]), os.path.basename(device),
                             "the loop device")
    if direction in ("image", "device"):
        held = holder if direction == "image" else holder_device
        source_file, target = held, File(Place(kind, [m]), "out", "new")
        kind_of_output = f"new, in the file system mounted from {held.what}"
    else:
        held = holder if direction == "in image" else holder_device
        source_file, target = inner, held
        kind_of_output = held.what
    image_before = read(disk)
    count.controls += 1
    setup = Setup("images", HostRuns(), [])
    console, damaged = run_pair(setup, count, program, source_file, source_file.path, target, target.path,
                                kind_of_output, False)
    os.sync()
    if not damaged and read(disk) != image_before:
        count.damaged += 1
        count.findings.append(f"IMAGE CHANGED: {program} {source_file.path} {target.path} -> {console!r}")
        note(count.findings[-1])

# --- The list -----------------------------------------------------------------

setups = [
    ("container", lambda u, r: container(u, r, "")),
    ("container-metacopy", lambda u, r: container(u, r, ",metacopy=on")),
    ("container-split", lambda u, r: container(u, r, "", split=True)),
    ("container-chroot", lambda u, r: container(u, r, "", enter="chroot", views=("inside",))),
    ("container-private", lambda u, r: container(u, r, "", private=True, views=("host",))),
    ("rootless", lambda u, r: rootless(u, r, "native", ("inside", "host"))),
    ("rootless-fuse-overlayfs", lambda u, r: rootless(u, r, "fuse-overlayfs", ("inside",))),
] + [(kind, lambda u, r, kind=kind: plain(u, r, kind)) for kind in
     ("ext4", "xfs", "btrfs", "tmpfs", "squashfs", "erofs", "erofs-file", "fuse2fs", "squashfuse", "bindfs")]
names = [name for name, _ in setups] + ["images"]

if list_only:
    print("\n".join(names))
    sys.exit(0)
unknown = [w for w in wanted if w not in names]
if unknown:
    sys.exit(f"no setup {' '.join(unknown)}; the setups: {' '.join(names)}")

log = open(log_path, "w")
machine = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
started = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())
header = (f"storage pairs: {started}, {os.cpu_count()} processors ({machine}), kernel {os.uname().release}; "
          f"{pairs_per_setup} pairs a setup, seed {seed}; varnock {varnock}, quarlin {quarlin}")
print(header)
note(header)
sys.stdout.flush()
for name, build in setups:
    if wanted and name not in wanted:
        continue
    rng = random.Random(f"{seed} {name}")
    undo = Undo()
    try:
        for view, setup in build(undo, rng):
            setup.name = name + ("/" + view if view else "")
            run_setup(setup, rng)
    except Exception as e:
        print(f"{name}: could not be tried: {e}")
        note(f"{name}: could not be tried: {e!r}")
    finally:
        undo.run()
if not wanted or "images" in wanted:
    image_cases()
note(f"ended {time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime())}")
print(f"the whole record: {log_path}")
PYTHON
}
pairs "$@" &
python=$!
trap 'stop 129' HUP
trap 'stop 130' INT
trap 'stop 143' TERM
wait "$python"
