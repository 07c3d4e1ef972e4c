// End-to-end cases of a container of an ordinary user, as rootless container
// tools make one (tests/rootless_container.sh): a user namespace whose root is
// the user, an overlay of the kernel's mounted with userxattr and a
// fuse-overlayfs with their layers under the user's home, the home bound in,
// a tmpfs /tmp. The programs run there as the namespace's root, as a user of
// the container, and from the host as the user. The kernel grants a lease
// only on a file of the asker's own (or to the host's root): the namespace's
// root, the user on the host, cannot ask about a file of another of its ids,
// so a FUSE mirror of such a file (bindfs) must be seen by the chain. Needs
// root to make the namespace; skips where it cannot be made.
#include "end_to_end_posix.hpp"
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace program_run;

// The container's root overlay; the other kind is mounted at /srv.
enum class Root { native, fuse_overlayfs };

// Who runs the programs.
enum class Runner {
    namespace_root, // uid 0 inside: the user on the host
    container_user, // uid 1000 inside: one of the user's subordinate ids
    host_user,      // the user on the host, reaching the container through /proc/PID/root
};

enum class Expect { converts, refuses_input, refuses_output };

struct Case {
    const char* name;
    Root root;
    Runner runner;
    // Shell run as the namespace's root in the container before the run,
    // with the functions of `kPrelude`.
    const char* setup;
    // Shell run by the runner: $V is varnock, $C the container's root and $H
    // the user's home, as the runner names them.
    const char* run;
    const char* input;  // named in the container
    const char* output; // named in the container
    Expect expect;
    // Shell run as the host's root before the setup, $H the home there
    // (for a file of an id the namespace does not map).
    const char* host_setup = "";
};

// `file NAME UID [MODE]`: 3000 random bytes, made by UID (its folder too, where new);
// `mirror FOLDER MIRROR [bindfs options]`: a bindfs mirror of FOLDER;
// `read_by NAME`: another program (tail -f) reads NAME until the container ends;
// $L: the folder of the root's lower layer that the container shows at /var/lib/app.
constexpr const char* kPrelude = R"sh(set -e
L=/home/user/storage/root/lower/var/lib/app
file() {
    if [ ! -d "$(dirname "$1")" ]; then
        mkdir -p "$(dirname "$1")"
        chown "$2:$2" "$(dirname "$1")"
    fi
    head -c 3000 /dev/urandom >"$1"
    chown "$2:$2" "$1"
    chmod "${3:-644}" "$1"
}
mirror() {
    mkdir -p "$2"
    bindfs "${@:3}" "$1" "$2"
}
read_by() {
    tail -f "$1" >/dev/null 2>&1 </dev/null &
    until [ "$(readlink /proc/$!/fd/3)" = "$1" ]; do sleep 0.01; done
}
)sh";

constexpr const char* kHome = "/home/user";

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Case> kCases = {
    // Two files apart convert, from every side.
    {"AContainersFileIntoTheHome", Root::native, Runner::namespace_root, "file /in 0", R"("$V" /in "$H/out")", "/in",
     "/home/user/out", Expect::converts},
    {"AHomeFileIntoTmpAsAUserOfTheContainer", Root::native, Runner::container_user, "file /home/user/u/in 1000",
     R"("$V" "$H/u/in" /tmp/out)", "/home/user/u/in", "/tmp/out", Expect::converts},
    {"TmpIntoTheFuseOverlayfsAtSrv", Root::native, Runner::namespace_root, "file /tmp/in 0", R"("$V" /tmp/in /srv/out)",
     "/tmp/in", "/srv/out", Expect::converts},
    {"AFileOfAFuseOverlayfsRootIntoTmp", Root::fuse_overlayfs, Runner::namespace_root, "file /in 0",
     R"("$V" /in /tmp/out)", "/in", "/tmp/out", Expect::converts},
    {"TwoFilesOfAFuseOverlayfsRoot", Root::fuse_overlayfs, Runner::namespace_root, "file /var/lib/app/in 0",
     R"("$V" /var/lib/app/in /var/lib/app/out)", "/var/lib/app/in", "/var/lib/app/out", Expect::converts},
    {"AMirrorsFileIntoAFuseOverlayfsRoot", Root::fuse_overlayfs, Runner::namespace_root,
     "file /home/user/own/f 0; mirror /home/user/own /home/user/mirror", R"("$V" "$H/mirror/f" /var/lib/app/out)",
     "/home/user/mirror/f", "/var/lib/app/out", Expect::converts},
    {"AContainerUsersHomeFileIntoAFuseOverlayfsRoot", Root::fuse_overlayfs, Runner::namespace_root,
     "file /home/user/u/in 1000", R"("$V" "$H/u/in" /out)", "/home/user/u/in", "/out", Expect::converts},
    {"FromTheHostAContainersFileIntoTheHome", Root::native, Runner::host_user, "file /in 0", R"("$V" "$C/in" "$H/out")",
     "/in", "/home/user/out", Expect::converts},
    {"FromTheHostAHomeFileIntoTheContainersTmp", Root::native, Runner::host_user, "file /home/user/in 0",
     R"("$V" "$H/in" "$C/tmp/out")", "/home/user/in", "/tmp/out", Expect::converts},

    // A file's layer and merged names, and its hard links in a layer: refused
    // on either overlay, the file of a user of the container as well, whose
    // lease the namespace's root cannot ask for. The files are put into the
    // root's lower layer at var/lib/app, a folder no one has looked into yet
    // (a fuse-overlayfs would not see them in one it has read), and looked
    // at by their merged names before the run.
    {"KernelsOverlayALowerFileIntoItsMergedName", Root::native, Runner::namespace_root,
     "file $L/x 1000; cmp $L/x /var/lib/app/x", R"("$V" "$H/storage/root/lower/var/lib/app/x" /var/lib/app/x)",
     "/home/user/storage/root/lower/var/lib/app/x", "/var/lib/app/x", Expect::refuses_output},
    {"KernelsOverlayAMergedNameIntoItsLowerFile", Root::native, Runner::namespace_root,
     "file $L/x 1000; cmp $L/x /var/lib/app/x", R"("$V" /var/lib/app/x "$H/storage/root/lower/var/lib/app/x")",
     "/var/lib/app/x", "/home/user/storage/root/lower/var/lib/app/x", Expect::refuses_output},
    {"KernelsOverlayAHomeFileIntoItsHardLinkInALowerLayer", Root::native, Runner::namespace_root,
     "file /home/user/h 1000; ln /home/user/h $L/hl; cmp /home/user/h /var/lib/app/hl", R"("$V" "$H/h" /var/lib/app/hl)",
     "/home/user/h", "/var/lib/app/hl", Expect::refuses_output},
    // A hard link made through the merged folder copies the lower file up;
    // its two merged names then show two inode numbers (the lower file's and
    // the copy's) where the overlay is mounted in a user namespace.
    {"KernelsOverlayAFileIntoItsHardLinkMadeThroughTheMergedFolder", Root::native, Runner::namespace_root,
     "file $L/z 0; ln /var/lib/app/z /var/lib/app/z.hl", R"("$V" /var/lib/app/z.hl /var/lib/app/z)", "/var/lib/app/z.hl",
     "/var/lib/app/z", Expect::refuses_output},
    {"FuseOverlayfsALowerFileIntoItsMergedName", Root::fuse_overlayfs, Runner::namespace_root,
     "file $L/x 1000; cmp $L/x /var/lib/app/x", R"("$V" "$H/storage/root/lower/var/lib/app/x" /var/lib/app/x)",
     "/home/user/storage/root/lower/var/lib/app/x", "/var/lib/app/x", Expect::refuses_output},
    {"FuseOverlayfsAHomeFileIntoItsHardLinkInALowerLayer", Root::fuse_overlayfs, Runner::namespace_root,
     "file /home/user/h 1000; ln /home/user/h $L/hl; cmp /home/user/h /var/lib/app/hl", R"("$V" "$H/h" /var/lib/app/hl)",
     "/home/user/h", "/var/lib/app/hl", Expect::refuses_output},
    {"FromTheHostALowerFileIntoItsMergedName", Root::native, Runner::host_user, "file $L/x 0; cmp $L/x /var/lib/app/x",
     R"("$V" "$H/storage/root/lower/var/lib/app/x" "$C/var/lib/app/x")", "/home/user/storage/root/lower/var/lib/app/x",
     "/var/lib/app/x", Expect::refuses_output},
    {"FromTheHostAHomeFileIntoItsNameThroughTheBind", Root::native, Runner::host_user, "file /home/user/h 0",
     R"("$V" "$H/h" "$C/home/user/h")", "/home/user/h", "/home/user/h", Expect::refuses_output},

    // A bindfs mirror of a folder: its file and the real one are one file,
    // whoever owns it and however the run is given the input.
    {"AMirrorOfTheNamespaceRootsOwnFile", Root::native, Runner::namespace_root,
     "file /home/user/own/f 0; mirror /home/user/own /home/user/mirror", R"("$V" "$H/own/f" "$H/mirror/f")",
     "/home/user/own/f", "/home/user/mirror/f", Expect::refuses_output},
    {"AMirrorOfAContainerUsersOwnFileForThatUser", Root::native, Runner::container_user,
     "file /home/user/theirs/f 1000; mirror /home/user/theirs /home/user/mirror", R"("$V" "$H/theirs/f" "$H/mirror/f")",
     "/home/user/theirs/f", "/home/user/mirror/f", Expect::refuses_output},
    {"AFileOfAContainerUserIntoItsMirrorForTheNamespaceRoot", Root::native, Runner::namespace_root,
     "file /home/user/theirs/f 1000; mirror /home/user/theirs /home/user/mirror", R"("$V" "$H/theirs/f" "$H/mirror/f")",
     "/home/user/theirs/f", "/home/user/mirror/f", Expect::refuses_output},
    {"AMirrorOfAContainerUsersFileIntoTheFileForTheNamespaceRoot", Root::native, Runner::namespace_root,
     "file /home/user/theirs/g 1000; mirror /home/user/theirs /home/user/mirror", R"("$V" "$H/mirror/g" "$H/theirs/g")",
     "/home/user/mirror/g", "/home/user/theirs/g", Expect::refuses_output},
    {"AFileOfAnUnmappedOwnerIntoItsMirrorForTheNamespaceRoot", Root::native, Runner::namespace_root,
     "mirror /home/user/unmapped /home/user/mirror", R"("$V" "$H/unmapped/f" "$H/mirror/f")", "/home/user/unmapped/f",
     "/home/user/mirror/f", Expect::refuses_output,
     R"(mkdir "$H/unmapped" && head -c 3000 /dev/urandom >"$H/unmapped/f" && chmod 666 "$H/unmapped/f")"},
    {"TheNamespaceRootsOwnFileOnStandardInputIntoItsMirror", Root::native, Runner::namespace_root,
     "file /home/user/own/c 0; mirror /home/user/own /home/user/mirror --no-allow-other",
     R"("$V" /dev/stdin "$H/mirror/c" <"$H/own/c")", "/home/user/own/c", "/home/user/mirror/c", Expect::refuses_output},
    {"TheNamespaceRootsOwnFileOpenOnDescriptor3IntoItsMirror", Root::native, Runner::namespace_root,
     "file /home/user/own/e 0; mirror /home/user/own /home/user/mirror --no-allow-other",
     R"(exec 3<"$H/own/e"; "$V" "$H/own/e" "$H/mirror/e")", "/home/user/own/e", "/home/user/mirror/e",
     Expect::refuses_input},
    {"AContainerUsersOwnFileOnStandardInputIntoItsMirror", Root::native, Runner::container_user,
     "file /home/user/theirs/c 1000; mirror /home/user/theirs /home/user/mirror",
     R"("$V" /dev/stdin "$H/mirror/c" <"$H/theirs/c")", "/home/user/theirs/c", "/home/user/mirror/c",
     Expect::refuses_output},
    {"AContainerUsersOwnFileOpenOnDescriptor3IntoItsMirror", Root::native, Runner::container_user,
     "file /home/user/theirs/e 1000; mirror /home/user/theirs /home/user/mirror",
     R"(exec 3<"$H/theirs/e"; "$V" "$H/theirs/e" "$H/mirror/e")", "/home/user/theirs/e", "/home/user/mirror/e",
     Expect::refuses_input},

    // A file another program reads, as the output: refused where the runner
    // may ask for a lease on it (its own file); the namespace's root may not
    // ask about a file of a user of the container (EACCES), and so converts
    // into it, as into any file nothing is known to hold.
    {"AFileAnotherProgramReadsOfTheNamespaceRootsOwn", Root::native, Runner::namespace_root,
     "file /tmp/in 0; file /tmp/held 0; read_by /tmp/held", R"("$V" /tmp/in /tmp/held)", "/tmp/in", "/tmp/held",
     Expect::refuses_output},
    {"AFileAnotherProgramReadsOfAContainerUsersOwnForThatUser", Root::native, Runner::container_user,
     "file /tmp/in 1000; file /tmp/held 1000; read_by /tmp/held", R"("$V" /tmp/in /tmp/held)", "/tmp/in", "/tmp/held",
     Expect::refuses_output},
    {"AFileAnotherProgramReadsOfAContainerUserForTheNamespaceRoot", Root::native, Runner::namespace_root,
     "file /tmp/in 0; file /tmp/held 1000; read_by /tmp/held", R"("$V" /tmp/in /tmp/held)", "/tmp/in", "/tmp/held",
     Expect::converts},
};

// The first user id from 1001 on that names no account: the user. Its
// subordinate ids are 100000 to 165534, as /etc/subuid gives a first user.
uid_t unused_user()
{
    uid_t user = 1001;
    while (getpwuid(user) != nullptr) ++user;
    return user;
}

// A container of its own for one case, ended with every process in it.
class Container {
public:
    Container(const Folder& folder, uid_t user, Root root) : folder_(folder)
    {
        const Result started = run("/bin/bash",
                                   {QV_ROOTLESS_CONTAINER, "start", folder.path(), std::to_string(user),
                                    program_path("varnock"), program_path("quarlin"),
                                    root == Root::native ? "native" : "fuse-overlayfs"},
                                   folder);
        if (started.status == 0 && !started.out.empty()) pid_ = started.out.substr(0, started.out.find('\n'));
        error_ = started.err;
    }
    ~Container()
    {
        run("/bin/bash", {QV_ROOTLESS_CONTAINER, "stop", folder_.path()}, folder_);
        // Its first process ended, the rest of its process namespace goes with it.
        if (!pid_.empty()) eventually([&] { return kill(std::stoi(pid_), 0) != 0; }, 10);
    }
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    bool started() const { return !pid_.empty(); }
    const std::string& error() const { return error_; }

    // A shell command in the container, as the namespace's root or as uid 1000 there.
    Result inside(Runner runner, const std::string& command, std::vector<std::string> environment = {}) const
    {
        std::vector<std::string> args{"-t", pid_, "-U", "-m", "-p"};
        if (runner == Runner::container_user) args.insert(args.end(), {"-S", "1000", "-G", "1000"});
        args.insert(args.end(), {"--", "/bin/bash", "-c", command});
        return run("/usr/bin/nsenter", args, folder_, std::move(environment));
    }
    // A shell command on the host, as the user.
    Result outside(uid_t user, const std::string& command, std::vector<std::string> environment) const
    {
        const std::string id = std::to_string(user);
        return run("/usr/bin/setpriv",
                   {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", "/bin/bash", "-c", command}, folder_,
                   std::move(environment));
    }
    // A file named in the container, as the namespace's root reads it.
    std::optional<std::string> read(const std::string& name) const
    {
        const Result read = run("/usr/bin/nsenter", {"-t", pid_, "-U", "-m", "-p", "--", "/bin/cat", "--", name}, folder_);
        if (read.status != 0) return std::nullopt;
        return read.out;
    }
    const std::string& pid() const { return pid_; }

private:
    const Folder& folder_;
    std::string pid_;
    std::string error_;
};

class EndToEndRootless : public testing::TestWithParam<Case> {};

TEST_P(EndToEndRootless, Pair)
{
    if (const auto why = cannot_run({.posix = "POSIX user namespaces",
                                     .native = "the emulator cannot enter the namespaces",
                                     .root = "mapping a user namespace's ids needs root"})) {
        GTEST_SKIP() << *why;
    }
    for (const char* tool : {"fuse-overlayfs", "bindfs", "nsenter", "setpriv", "unshare", "tail"}) {
        if (!command_output(std::string("command -v ") + tool)) GTEST_SKIP() << "no " << tool;
    }
    const Case& c = GetParam();
    Folder folder;
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    const uid_t user = unused_user();
    Container container(folder, user, c.root);
    if (!container.started()) GTEST_SKIP() << "no rootless container could be made here: " << container.error();
    if (*c.host_setup != '\0') {
        ASSERT_TRUE(command_output("H='" + folder / "home" + "' && " + c.host_setup)) << c.host_setup;
    }
    const Result setup = container.inside(Runner::namespace_root, std::string(kPrelude) + c.setup);
    ASSERT_EQ(setup.status, 0) << c.setup << ": " << setup.err;

    const std::optional<std::string> input = container.read(c.input);
    ASSERT_TRUE(input.has_value()) << c.input;
    const std::optional<std::string> output_before = container.read(c.output);
    const bool outside = c.runner == Runner::host_user;
    const std::vector<std::string> names{
        std::string("V=") + (outside ? "/proc/" + container.pid() + "/root" : "") + "/opt/qv/varnock",
        "C=" + (outside ? "/proc/" + container.pid() + "/root" : std::string()),
        "H=" + (outside ? folder / "home" : std::string(kHome))};
    const Result result = outside ? container.outside(user, c.run, names) : container.inside(c.runner, c.run, names);

    const char* expected = c.expect == Expect::converts         ? "Source eof\n"
                           : c.expect == Expect::refuses_input ? "create Error InFile\n"
                                                               : "create Error OutFile\n";
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(container.read(c.input) == input) << "the input changed: " << container.read(c.input).value_or("(gone)").size()
                                                  << " bytes of " << input->size();
    if (c.expect == Expect::converts) {
        EXPECT_TRUE(same_text(container.read(c.output).value_or("-"), as_hexadecimal(*input)));
    } else {
        EXPECT_TRUE(container.read(c.output) == output_before) << "the refused output changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEndRootless, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

} // namespace
