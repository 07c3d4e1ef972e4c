// End-to-end cases of files held by others: images mounted without a loop
// device (erofs from a file, FUSE file systems from an image), files another
// program has open, and the pairs a container's overlay must convert. Those
// that need root skip without it.
#include "end_to_end_posix.hpp"
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace program_run;
using namespace end_to_end_posix;

struct Case {
    std::string name;
    std::string input;
    std::string output;
    std::string out; // the console's text
};

// Unmounts, at the end, what a program other than mount(8) mounted.
class Unmounts {
public:
    void add(const std::string& target) { targets_.push_back(target); }
    ~Unmounts()
    {
        for (auto target = targets_.rbegin(); target != targets_.rend(); ++target) ::umount2(target->c_str(), MNT_DETACH);
    }

private:
    std::vector<std::string> targets_;
};

// A file of the folder, or named from the root.
std::optional<std::string> content(const Folder& folder, const std::string& name)
{
    if (name[0] != '/') return folder.read(name);
    std::ifstream file(name, std::ios::binary);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void expect_cases(const Folder& folder, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.input + " to " + c.output);
        const std::optional<std::string> output_before = content(folder, c.output);
        const Result result = run("varnock", {c.input, c.output}, folder);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        if (c.out == "Source eof\n") {
            EXPECT_TRUE(same_text(content(folder, c.output).value_or("-"), as_hexadecimal(content(folder, c.input).value_or(""))));
        } else {
            EXPECT_TRUE(content(folder, c.output) == output_before) << "the refused output changed";
        }
    }
}

// An image the kernel mounts itself (erofs from a regular file: its mount
// names the file) or a FUSE daemon holds open (fuse2fs, squashfuse) holds the
// files of the file system on it: a file of it into the image, or the image
// into a new file of it, is refused, the image untouched; a file of it into
// another file system converts.
TEST(EndToEndHeld, ImagesMountedWithoutALoopDevice)
{
    if (const auto why = cannot_run({.posix = "POSIX file systems", .root = "mounting needs root"})) GTEST_SKIP() << *why;
    Folder folder;
    for (const char* dir : {"src", "m", "m2", "m3", "m4"}) mkdir((folder / dir).c_str(), 0755);
    folder.write("src/f1", sample(3000));
    std::vector<Case> cases;
    std::vector<std::pair<std::string, std::string>> images; // name, content
    const auto keep = [&](const std::string& image) { images.emplace_back(image, folder.read(image).value_or("")); };

    bool erofs = false;
    if (command_output("mkfs.erofs '" + folder / "e.erofs" + "' '" + folder / "src" + "' >/dev/null 2>&1")) {
        erofs = ::mount((folder / "e.erofs").c_str(), (folder / "m").c_str(), "erofs", MS_RDONLY, nullptr) == 0;
    }
    if (erofs) {
        keep("e.erofs");
        cases.push_back({"a file of an erofs image into the image", "m/f1", "e.erofs", "create Error OutFile\n"});
        cases.push_back({"the image the kernel holds, as the input", "e.erofs", "out0.txt", "create Error InFile\n"});
        cases.push_back({"a file of an erofs image into another file system", "m/f1", "out1.txt", "Source eof\n"});
    }
    Unmounts unmounts;
    command_output("truncate -s 8M '" + folder / "f2.img" + "'");
    // Named relative to the folder it was mounted from, as its mount table line then shows it.
    if (command_output("mkfs.ext4 -q '" + folder / "f2.img" + "'") &&
        command_output("cd '" + folder.path() + "' && fuse2fs f2.img m2")) {
        unmounts.add(folder / "m2");
        folder.write("m2/in", sample(5000));
        cases.push_back({"a file of a fuse2fs image into the image", "m2/in", "f2.img", "create Error OutFile\n"});
        cases.push_back({"the fuse2fs image into a new file of it", "f2.img", "m2/out", "create Error InFile\n"});
        cases.push_back({"a file of a fuse2fs image into another file system", "m2/in", "out2.txt", "Source eof\n"});
    }
    if (command_output("mksquashfs '" + folder / "src" + "' '" + folder / "s.sqfs" + "' -quiet -noappend") &&
        command_output("cd '" + folder.path() + "' && squashfuse s.sqfs m3")) {
        unmounts.add(folder / "m3");
        keep("s.sqfs");
        cases.push_back({"a file of a squashfuse image into the image", "m3/f1", "s.sqfs", "create Error OutFile\n"});
        cases.push_back({"a file of a squashfuse image into another file system", "m3/f1", "out3.txt", "Source eof\n"});
    }
    if (cases.empty()) {
        if (erofs) ::umount((folder / "m").c_str());
        GTEST_SKIP() << "no image could be mounted (mkfs.erofs, fuse2fs, mksquashfs and squashfuse)";
    }
    expect_cases(folder, cases);
    EXPECT_FALSE(folder.read("m2/out").has_value()) << "a file was made in the image being read";
    if (erofs) {
        EXPECT_EQ(::umount((folder / "m").c_str()), 0);
    }
    for (const auto& [image, content] : images) EXPECT_TRUE(folder.read(image) == content) << image << " changed";
}

// Share mode 0: a file another program has open is refused, as the input and
// as the output (which is left as it was); once it is closed, it converts.
TEST(EndToEndHeld, FilesAnotherProgramHasOpen)
{
    if (const auto why = cannot_run({.posix = "POSIX open files"})) GTEST_SKIP() << *why;
    Folder folder;
    folder.write("in", sample(1000));
    folder.write("out", "kept");
    const int probe = open((folder / "in").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    const bool leases = fcntl(probe, F_SETLEASE, F_RDLCK) == 0;
    fcntl(probe, F_SETLEASE, F_UNLCK);
    close(probe);
    if (!leases) GTEST_SKIP() << "the kernel grants no leases here: the chains alone decide";
    {
        const int reader = open((folder / "in").c_str(), O_RDONLY | O_CLOEXEC);
        expect_cases(folder, {{"an input another program reads", "in", "out", "create Error InFile\n"}});
        close(reader);
        const int writer = open((folder / "out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        expect_cases(folder, {{"an output another program writes", "in", "out", "create Error OutFile\n"}});
        close(writer);
    }
    expect_cases(folder, {{"both closed", "in", "out", "Source eof\n"}});
}

// A file open on a descriptor the run was started with beyond standard
// input, output and error (`3<in`, `4>>out`) is held there as by any other
// program, and may hide one: it is refused (the output left as it was), where
// standard input converts. A holder that keeps its lease when asked to let go
// is answered at once, not after the kernel's lease-break time.
TEST(EndToEndHeld, FilesOpenOnTheRunsOwnDescriptors)
{
    if (const auto why = cannot_run({.posix = "POSIX open files", .native = "a shell gives the program its descriptors"})) {
        GTEST_SKIP() << *why;
    }
    Folder folder;
    folder.write("in", sample(1000));
    const int probe = open((folder / "in").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    const bool leases = fcntl(probe, F_SETLEASE, F_WRLCK) == 0;
    fcntl(probe, F_SETLEASE, F_UNLCK);
    close(probe);
    if (!leases) GTEST_SKIP() << "the kernel grants no leases here: the chains alone decide";
    const std::string varnock = program_path("varnock");
    const std::string hexadecimal = as_hexadecimal(sample(1000));
    struct Try {
        const char* command;
        const char* console;
        const char* output;
        bool converted;
    };
    for (const Try& c : {
             Try{"exec \"$0\" /dev/stdin new < in", "Source eof\n", "new", true},
             Try{"exec \"$0\" /dev/fd/3 new 3<in", "create Error InFile\n", "new", false},
             Try{"exec \"$0\" in out 3<in", "create Error InFile\n", "out", false},
             Try{"exec \"$0\" in /dev/fd/4 4>>out", "create Error OutFile\n", "out", false},
             Try{"exec \"$0\" in out 3<out", "create Error OutFile\n", "out", false},
         }) {
        SCOPED_TRACE(c.command);
        ::unlink((folder / "new").c_str());
        folder.write("out", "kept");
        const Result result = run("/bin/sh", {"-c", c.command, varnock}, folder);
        EXPECT_EQ(result.out, c.console);
        EXPECT_EQ(result.status, 0);
        if (c.converted) {
            EXPECT_TRUE(same_text(folder.read(c.output).value_or("-"), hexadecimal));
        } else {
            EXPECT_EQ(folder.read("out"), "kept");
            EXPECT_FALSE(folder.read("new").has_value());
        }
        EXPECT_EQ(folder.read("in"), sample(1000));
    }
}

// A program that holds a lease on `path` and never lets go when it is
// broken, until it is ended: its process id, or -1 where the kernel grants no
// lease.
pid_t keep_a_lease(const std::string& path)
{
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t holder = fork();
    if (holder == 0) {
        std::signal(SIGIO, SIG_IGN); // the break signals the holder, which stays
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const char held = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &held, 1);
        for (;;) pause();
    }
    close(ready[1]);
    char held = 'n';
    if (holder < 0 || read(ready[0], &held, 1) != 1 || held != 'y') {
        if (holder > 0) kill(holder, SIGKILL);
        if (holder > 0) waitpid(holder, nullptr, 0);
        close(ready[0]);
        return -1;
    }
    close(ready[0]);
    return holder;
}

// Share mode 0 answers at once: a program that holds a lease on a file and
// does not let go when the run opens it (the kernel would make the run wait
// its lease-break time, 45 s by default) has the file refused at once, as the
// input and as the output, which is left as it was.
TEST(EndToEndHeld, LeaseHoldersThatDoNotLetGo)
{
    if (const auto why = cannot_run({.posix = "POSIX leases", .native = "Linux leases"})) GTEST_SKIP() << *why;
    Folder folder;
    folder.write("in", sample(1000));
    for (const auto& [held, console] : std::vector<std::pair<std::string, std::string>>{
             {"in", "create Error InFile\n"},
             {"out", "create Error OutFile\n"},
         }) {
        SCOPED_TRACE(held);
        folder.write("out", "kept");
        const pid_t holder = keep_a_lease(folder / held);
        if (holder < 0) GTEST_SKIP() << "the kernel grants no leases here";
        const auto started = std::chrono::steady_clock::now();
        const Result result = run("varnock", {"in", "out"}, folder);
        const auto took = std::chrono::steady_clock::now() - started;
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        EXPECT_EQ(result.out, console);
        EXPECT_LT(took, std::chrono::seconds(5)) << "waited on the lease";
        EXPECT_EQ(folder.read("out"), "kept");
        EXPECT_EQ(folder.read("in"), sample(1000));
    }
}

// What a container's overlay (no metacopy, the kernel's and Docker's default)
// must convert: an empty file into a new file of it, and files of it into
// other files of one size and back, which only the inode number could link
// to it; its copied-up file and that file's name in the upper layer are
// refused both ways (the overlay holds the one open for the other). Where
// the overlay copies attributes alone up (metacopy), a file of one size may
// still be its data's: refused.
TEST(EndToEndHeld, OverlayPairsAContainerConverts)
{
    if (const auto why = cannot_run({.posix = "POSIX file systems",
                                     .native = "the emulator hides mount numbers",
                                     .root = "mounting an overlay needs root"})) {
        GTEST_SKIP() << *why;
    }
    Folder folder;
    Mounts mounts;
    for (const char* dir : {"lower", "upper", "work", "merged", "data", "tmp", "mlower", "mupper", "mwork", "mmerged"}) {
        mkdir((folder / dir).c_str(), 0755);
    }
    if (!mounts.mount("-t tmpfs tmp", folder / "tmp")) GTEST_SKIP() << "no tmpfs could be mounted";
    folder.write("lower/empty.bin", "");
    folder.write("lower/a", sample(1000));
    folder.write("lower/c", sample(700));
    folder.write("data/empty.hex", "");
    folder.write("data/b", sample(999) + "x");
    folder.write("tmp/empty", "");
    folder.write("tmp/e", sample(1000));
    folder.write("tmp/f", sample(1000));
    folder.write("mlower/a", sample(1000));
    const std::string layers = "lowerdir=" + folder / "lower" + ",upperdir=" + folder / "upper" + ",workdir=" + folder / "work";
    const std::string metacopy = "lowerdir=" + folder / "mlower" + ",upperdir=" + folder / "mupper" +
                                 ",workdir=" + folder / "mwork" + ",metacopy=on,redirect_dir=on";
    if (!mounts.mount("-t overlay overlay -o '" + layers + "'", folder / "merged")) {
        GTEST_SKIP() << "no overlay could be mounted with " << layers;
    }
    close(open((folder / "merged/c").c_str(), O_WRONLY | O_CLOEXEC)); // copied up
    expect_cases(folder, {
                             {"an empty file into a new file of the overlay", "tmp/empty", "merged/new", "Source eof\n"},
                             {"an empty file of the overlay into an empty file", "merged/empty.bin", "data/empty.hex",
                              "Source eof\n"},
                             {"a file into a file of the overlay of its size", "data/b", "merged/a", "Source eof\n"},
                             {"a file of the overlay into a file of its size", "merged/a", "tmp/e", "Source eof\n"},
                             {"a copied-up file into its name in the upper layer", "merged/c", "upper/c",
                              "create Error OutFile\n"},
                             {"a copied-up file's name in the upper layer into its merged name", "upper/c", "merged/c",
                              "create Error OutFile\n"},
                         });
    EXPECT_EQ(folder.read("merged/new"), "");
    EXPECT_TRUE(folder.read("upper/c") == sample(700)) << "the copied-up file changed";
    if (mounts.mount("-t overlay overlay -o '" + metacopy + "'", folder / "mmerged")) {
        expect_cases(folder, {
                                 {"a file of a metacopy overlay into a file of its size", "mmerged/a", "tmp/f",
                                  "create Error OutFile\n"},
                                 {"an empty file into a new file of a metacopy overlay", "tmp/empty", "mmerged/new",
                                  "Source eof\n"},
                             });
    }
}

// A FUSE mirror of a folder (bindfs) shows the folder's files under the
// same names and numbers: a file and its mirror's name are one file, refused
// both ways whoever converts and whatever descriptors hold the input, with
// no lease to see it (standard input, a descriptor of the run's, another
// user, who can take none); other pairs convert.
TEST(EndToEndHeld, MirrorsOfAFolder)
{
    if (const auto why = cannot_run({.posix = "POSIX file systems",
                                     .native = "a shell starts the program itself, with its descriptors",
                                     .root = "mounting needs root"})) {
        GTEST_SKIP() << *why;
    }
    Folder folder;
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    for (const char* dir : {"real", "bf", "apart"}) mkdir((folder / dir).c_str(), 0777);
    ASSERT_EQ(chmod((folder / "real").c_str(), 0777), 0); // a folder others may write in
    ASSERT_EQ(chmod((folder / "apart").c_str(), 0777), 0);
    if (!command_output("bindfs -o allow_other '" + folder / "real" + "' '" + folder / "bf" + "' 2>&1")) {
        GTEST_SKIP() << "no FUSE mirror could be mounted (bindfs)";
    }
    Unmounts unmounts;
    unmounts.add(folder / "bf");
    const bool others = !out_of_reach(65534, folder.path()).has_value();
    const std::string varnock = program_path("varnock");
    struct Try {
        const char* command;
        uid_t user;
        const char* console;
        const char* output; // where a conversion writes
    };
    std::vector<Try> cases = {
        {"exec \"$0\" /dev/stdin bf/f < real/f", 0, "create Error OutFile\n", nullptr},
        {"exec \"$0\" real/f bf/f < real/f", 0, "create Error OutFile\n", nullptr},
        {"exec \"$0\" bf/f real/f < bf/f", 0, "create Error InFile\n", nullptr}, // the shell's open holds real/f
        {"exec 3<real/f; exec \"$0\" real/f bf/f", 0, "create Error InFile\n", nullptr},
        {"exec \"$0\" /dev/stdin real/f < bf/f", 0, "create Error InFile\n", nullptr},
        {"exec \"$0\" real/f bf/f", 0, "create Error OutFile\n", nullptr},
        {"exec \"$0\" bf/f real/f", 0, "create Error OutFile\n", nullptr},
        {"exec \"$0\" real/f bf/new", 0, "Source eof\n", "real/new"},
        {"exec \"$0\" bf/f apart/out", 0, "Source eof\n", "apart/out"},
        {"exec \"$0\" /dev/stdin bf/g < real/f", 0, "Source eof\n", "real/g"},
    };
    if (others) {
        cases.push_back({"exec \"$0\" real/f bf/f", 65534, "create Error OutFile\n", nullptr});
        cases.push_back({"exec \"$0\" bf/f real/f", 65534, "create Error OutFile\n", nullptr});
        cases.push_back({"exec \"$0\" /dev/stdin bf/f < real/f", 65534, "create Error OutFile\n", nullptr});
        cases.push_back({"exec \"$0\" bf/f apart/other", 65534, "Source eof\n", "apart/other"});
    }
    for (const Try& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " as user " + std::to_string(c.user));
        folder.write("real/f", sample(3000));
        ASSERT_EQ(chmod((folder / "real/f").c_str(), 0666), 0); // root's, and any user may write it
        folder.write("real/g", "other");
        ASSERT_EQ(chmod((folder / "real/g").c_str(), 0666), 0);
        ::unlink((folder / "real/new").c_str());
        Child child;
        child.user = c.user;
        // A run that read its own output back would grow it without end.
        child.limit = RLIMIT_FSIZE;
        child.limit_value = 1 << 20;
        // Another user starts a copy it can reach, where the build's folder is closed to it.
        const std::string program = c.user != 0 ? runnable_by(c.user, varnock) : varnock;
        const Result result = run("/bin/sh", {"-c", c.command, program}, folder, {}, child);
        EXPECT_EQ(result.out, c.console);
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(folder.read("real/f") == sample(3000)) << "the input changed";
        if (c.output != nullptr) {
            EXPECT_TRUE(same_text(folder.read(c.output).value_or("-"), as_hexadecimal(sample(3000))));
        }
    }
}

// Share mode 0 under every name of an output: a file another program has
// open is refused through an overlay's merged name (its upper file held, or
// its lower file while it is not copied up) and through a mirror's name (the
// folder's file held), and left as it was; once let go, it converts.
TEST(EndToEndHeld, OutputsHeldUnderAnotherName)
{
    if (const auto why = cannot_run({.posix = "POSIX file systems", .root = "mounting needs root"})) GTEST_SKIP() << *why;
    Folder folder;
    Mounts mounts;
    for (const char* dir : {"lower", "upper", "work", "merged", "real", "bf"}) mkdir((folder / dir).c_str(), 0755);
    folder.write("in", sample(500));
    folder.write("lower/l", "lower");
    folder.write("upper/u", "upper");
    folder.write("real/r", "real");
    const std::string layers = "lowerdir=" + folder / "lower" + ",upperdir=" + folder / "upper" + ",workdir=" + folder / "work";
    std::vector<std::pair<std::string, std::string>> cases; // the output's name, the file held
    if (mounts.mount("-t overlay overlay -o '" + layers + "'", folder / "merged")) {
        cases.emplace_back("merged/u", "upper/u");
        cases.emplace_back("merged/l", "lower/l");
    }
    Unmounts unmounts;
    // A mirror's file is known by the mount numbers an emulator hides (there it stands for anything).
    if (env_or("QV_LAUNCHER", "").empty() &&
        command_output("bindfs '" + folder / "real" + "' '" + folder / "bf" + "' 2>&1")) {
        unmounts.add(folder / "bf");
        cases.emplace_back("bf/r", "real/r");
    }
    if (cases.empty()) GTEST_SKIP() << "neither an overlay nor a FUSE mirror (bindfs) could be mounted";
    const int probe = open((folder / "in").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    const bool leases = fcntl(probe, F_SETLEASE, F_WRLCK) == 0;
    fcntl(probe, F_SETLEASE, F_UNLCK);
    close(probe);
    if (!leases) GTEST_SKIP() << "the kernel grants no leases here";
    for (const auto& [output, held] : cases) {
        SCOPED_TRACE(output + " while " + held + " is open");
        const std::optional<std::string> before = folder.read(held);
        const int holder = open((folder / held).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        const Result refused = run("varnock", {"in", output}, folder);
        close(holder);
        EXPECT_EQ(refused.out, "create Error OutFile\n");
        EXPECT_TRUE(folder.read(held) == before) << "the held file changed";
        const Result converted = run("varnock", {"in", output}, folder);
        EXPECT_EQ(converted.out, "Source eof\n");
        EXPECT_TRUE(same_text(folder.read(output).value_or("-"), as_hexadecimal(sample(500))));
    }
}

// A file reached through /proc/PID/root of a process in a mount namespace of
// its own, on an overlay mounted there alone: that process's mount table
// describes the overlay, so a pair apart converts and the overlay's file and
// its layer's are refused both ways.
TEST(EndToEndHeld, OverlayOfAnotherMountNamespace)
{
    if (const auto why = cannot_run({.posix = "POSIX mount namespaces",
                                     .native = "the emulator hides mount numbers",
                                     .root = "a mount namespace and an overlay need root"})) {
        GTEST_SKIP() << *why;
    }
    Folder folder;
    for (const char* dir : {"lower", "upper", "work", "merged"}) mkdir((folder / dir).c_str(), 0755);
    folder.write("lower/a", sample(2000));
    const std::string layers = "lowerdir=" + folder / "lower" + ",upperdir=" + folder / "upper" + ",workdir=" + folder / "work";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Mounted in this namespace alone, unmounted when it ends.
        const bool mounted = unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                             ::mount("overlay", (folder / "merged").c_str(), "overlay", 0, layers.c_str()) == 0;
        const char answer = mounted ? 'y' : 'n';
        if (write(ready[1], &answer, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char answer = 'n';
    const bool mounted = read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
    if (mounted) {
        const std::string root = "/proc/" + std::to_string(child) + "/root";
        expect_cases(folder, {
                                 {"a file of its overlay into another file system", root + folder / "merged/a", "out.txt",
                                  "Source eof\n"},
                                 {"a file of its overlay into its lower layer's file", root + folder / "merged/a",
                                  "lower/a", "create Error OutFile\n"},
                                 {"its lower layer's file into its overlay's name of it", "lower/a",
                                  root + folder / "merged/a", "create Error OutFile\n"},
                             });
        EXPECT_FALSE(folder.read("merged/a").has_value()) << "the overlay was mounted here too";
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    if (!mounted) GTEST_SKIP() << "no overlay could be mounted in a mount namespace of its own";
    EXPECT_TRUE(folder.read("lower/a") == sample(2000)) << "the lower layer's file changed";
}

// A run that refuses an output it has just made removes it: a new file in
// the file system of the image that standard output writes (`1<> disk.img`)
// is made, then refused as another name of standard output's storage, and
// is gone after; the refusal goes where standard output goes, to the start
// of the image (which ext4 leaves unused).
TEST(EndToEndHeld, ARefusedOutputTheRunMadeIsRemoved)
{
    if (const auto why = cannot_run({.posix = "POSIX devices", .root = "loop devices and mounts need root"})) GTEST_SKIP() << *why;
    Folder folder;
    command_output("truncate -s 8M '" + folder / "disk.img" + "'");
    if (!command_output("mkfs.ext4 -q '" + folder / "disk.img" + "'")) GTEST_SKIP() << "no mkfs.ext4";
    LoopDevice disk(folder / "disk.img");
    if (!disk.attached()) GTEST_SKIP() << "no loop device could be attached (losetup -f)";
    folder.write("in", sample(100));
    {
        Mounts mounts;
        mkdir((folder / "mnt").c_str(), 0755);
        if (!mounts.mount("'" + disk.path() + "'", folder / "mnt")) GTEST_SKIP() << "the ext4 image could not be mounted";
        // With descriptors to spare the new file is made without a name and
        // never named; with five (`ulimit -n 5`) it is made by its name, and
        // removed.
        for (const rlim_t descriptors : {rlim_t{64}, rlim_t{5}}) {
            SCOPED_TRACE(std::to_string(descriptors) + " descriptors");
            Child child;
            child.stdout_file = folder / "disk.img";
            child.stdout_flags = O_RDWR;
            child.limit = RLIMIT_NOFILE;
            child.limit_value = descriptors;
            const Result result = run("varnock", {"in", "mnt/new"}, folder, {}, child);
            EXPECT_EQ(result.status, 0);
            EXPECT_FALSE(folder.read("mnt/new").has_value()) << "the refused output the run made was left";
        }
    }
    ASSERT_TRUE(disk.detach());
    EXPECT_EQ(folder.read("disk.img").value_or("").substr(0, 21), "create Error OutFile\n");
}

// A refused output the run made is removed only while its name is still that
// file: another program that swaps another file in under the name meanwhile
// (rename(2) with RENAME_EXCHANGE, as a program replacing a file by renaming
// does) must find its file kept, under one name or the other, however the
// swaps fall.
TEST(EndToEndHeld, ARefusedOutputRemovedNeverTakesAFileSwappedIn)
{
    if (const auto why = cannot_run({.posix = "POSIX devices", .root = "loop devices and mounts need root"})) GTEST_SKIP() << *why;
    Folder folder;
    command_output("truncate -s 8M '" + folder / "disk.img" + "'");
    if (!command_output("mkfs.ext4 -q '" + folder / "disk.img" + "'")) GTEST_SKIP() << "no mkfs.ext4";
    LoopDevice disk(folder / "disk.img");
    if (!disk.attached()) GTEST_SKIP() << "no loop device could be attached (losetup -f)";
    folder.write("in", sample(100));
    Mounts mounts;
    mkdir((folder / "mnt").c_str(), 0755);
    if (!mounts.mount("'" + disk.path() + "'", folder / "mnt")) GTEST_SKIP() << "the ext4 image could not be mounted";
    const int mnt = open((folder / "mnt").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(mnt, 0);
    int lost = 0;
    int tries = 0;
    for (; tries < 300 && lost == 0; ++tries) {
        unlinkat(mnt, "new", 0);
        folder.write("mnt/kept", "a file of another program");
        std::atomic<bool> stop = false;
        // Swaps the names while both exist: the run's new file, once made, and the other file.
        std::thread swapper([&] {
            while (!stop) ::renameat2(mnt, "new", mnt, "kept", RENAME_EXCHANGE);
        });
        Child child;
        child.stdout_file = folder / "disk.img";
        child.stdout_flags = O_RDWR;
        const Result result = run("varnock", {"in", "mnt/new"}, folder, {}, child);
        stop = true;
        swapper.join();
        EXPECT_EQ(result.status, 0);
        if (folder.read("mnt/kept") != "a file of another program" && folder.read("mnt/new") != "a file of another program") {
            ++lost;
        }
    }
    close(mnt);
    EXPECT_EQ(lost, 0) << "the run removed a file it did not make, swapped in under the name of its refused output, in try "
                       << tries;
}

// An image mounted without a loop device under a name relative to the folder
// it was mounted from, as its mount table line then shows it (erofs from its
// file, fuse2fs), or by a FUSE daemon whose line names no image (squashfuse),
// holds the files of its file system for a user who may write the image but
// cannot take a lease on it (not its owner, not root): a file of it into the
// image is refused, the image untouched, and so is the image into a new file
// of its file system.
TEST(EndToEndHeld, AnImageMountedWithoutALoopDeviceForAUserWithoutLeases)
{
    if (const auto why = cannot_run({.posix = "POSIX file systems", .root = "mounting needs root"})) GTEST_SKIP() << *why;
    Folder folder;
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    if (const auto why = out_of_reach(65534, folder.path())) GTEST_SKIP() << *why;
    for (const char* dir : {"src", "m", "m2", "m3", "m4"}) mkdir((folder / dir).c_str(), 0755);
    folder.write("src/f1", sample(3000));
    std::vector<std::pair<std::string, std::string>> cases; // a file of the image, the image
    Unmounts unmounts;
    if (command_output("mkfs.erofs '" + folder / "e.erofs" + "' '" + folder / "src" + "' >/dev/null 2>&1")) {
        const pid_t mounter = fork();
        if (mounter == 0) {
            _exit(chdir(folder.path().c_str()) == 0 && ::mount("e.erofs", "m", "erofs", MS_RDONLY, nullptr) == 0 ? 0 : 1);
        }
        int status = 1;
        if (waitpid(mounter, &status, 0) == mounter && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            unmounts.add(folder / "m");
            cases.emplace_back("m/f1", "e.erofs");
        }
    }
    command_output("truncate -s 8M '" + folder / "f2.img" + "'");
    if (command_output("mkfs.ext4 -q '" + folder / "f2.img" + "'") &&
        command_output("cd '" + folder.path() + "' && fuse2fs -o allow_other f2.img m2")) {
        unmounts.add(folder / "m2");
        folder.write("m2/in", sample(5000));
        chmod((folder / "m2/in").c_str(), 0644);
        cases.emplace_back("m2/in", "f2.img");
    }
    // Named in full, but its mount table line names no image at all.
    if (command_output("mksquashfs '" + folder / "src" + "' '" + folder / "s.sqfs" + "' -quiet -noappend") &&
        command_output("squashfuse -o allow_other '" + folder / "s.sqfs" + "' '" + folder / "m3" + "'")) {
        unmounts.add(folder / "m3");
        cases.emplace_back("m3/f1", "s.sqfs");
    }
    if (cases.empty()) GTEST_SKIP() << "no image could be mounted (mkfs.erofs, fuse2fs, mksquashfs and squashfuse)";
    for (const auto& [input, image] : cases) {
        SCOPED_TRACE(input + " into " + image);
        ASSERT_EQ(chmod((folder / image).c_str(), 0666), 0); // another user may write it
        const std::optional<std::string> before = folder.read(image);
        Child child;
        child.user = 65534; // nobody: neither the image's owner nor root
        const Result result = run("varnock", {input, image}, folder, {}, child);
        EXPECT_EQ(result.out, "create Error OutFile\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(folder.read(image) == before) << "the mounted image was written";
    }
    // The other way, on an image of its own: the image as the input of a new file of its file system.
    command_output("truncate -s 8M '" + folder / "f4.img" + "'");
    if (command_output("mkfs.ext4 -q '" + folder / "f4.img" + "'") &&
        command_output("cd '" + folder.path() + "' && fuse2fs -o allow_other f4.img m4")) {
        unmounts.add(folder / "m4");
        ASSERT_EQ(chmod((folder / "m4").c_str(), 0777), 0);
        ASSERT_EQ(chmod((folder / "f4.img").c_str(), 0644), 0);
        const std::optional<std::string> before = folder.read("f4.img");
        Child child;
        child.user = 65534;
        // The image is root's: no lease can show it held, so the output in a
        // file system that may be mounted from it is refused before any file
        // is made there.
        const Result result = run("varnock", {"f4.img", "m4/out"}, folder, {}, child);
        EXPECT_EQ(result.out, "create Error OutFile\n");
        EXPECT_TRUE(folder.read("f4.img") == before) << "the image being read was written through its file system";
        EXPECT_FALSE(folder.read("m4/out").has_value()) << "a file was made in the image being read";
    }
}

} // namespace

namespace {

// A program that holds a lease on the folder's file behind a mirror's name,
// and does not let go, has the output refused at once: the look at the
// files behind the name answers without waiting, as the run's own opens do
// (the mirror's daemon would wait out the kernel's lease-break time, 45 s).
TEST(EndToEndHeld, LeaseHeldBehindAMirrorsName)
{
    if (const auto why = cannot_run({.posix = "POSIX file systems", .native = "Linux leases", .root = "mounting needs root"})) {
        GTEST_SKIP() << *why;
    }
    Folder folder;
    for (const char* dir : {"real", "bf"}) mkdir((folder / dir).c_str(), 0755);
    folder.write("in", sample(500));
    folder.write("real/r", "real");
    Unmounts unmounts;
    if (!command_output("bindfs '" + folder / "real" + "' '" + folder / "bf" + "' 2>&1")) {
        GTEST_SKIP() << "no FUSE mirror could be mounted (bindfs)";
    }
    unmounts.add(folder / "bf");
    const pid_t holder = keep_a_lease(folder / "real/r");
    if (holder < 0) GTEST_SKIP() << "the kernel grants no leases here";
    const auto started = std::chrono::steady_clock::now();
    const Result result = run("varnock", {"in", "bf/r"}, folder);
    const auto took = std::chrono::steady_clock::now() - started;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(result.out, "create Error OutFile\n");
    EXPECT_LT(took, std::chrono::seconds(5)) << "waited on the lease";
    EXPECT_EQ(folder.read("real/r"), "real");
}

} // namespace
