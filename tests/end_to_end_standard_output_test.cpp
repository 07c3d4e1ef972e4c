// End-to-end cases of standard output as the output, as a shell or a service
// manager opens it on POSIX systems: how it was opened, by whom, on what, and
// under which of its names. Those that need root skip without it.
#include "end_to_end_posix.hpp"
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace program_run;
using namespace end_to_end_posix;

// How standard output was opened decides how a run on /dev/stdout writes it.
// A file is written through standard output's own open file when that can
// write it, from its position on, cut there unless it appends; otherwise the
// name is opened as any output.
TEST(EndToEndStandardOutput, HowStandardOutputWasOpened)
{
    if (const auto why = cannot_run({.posix = "names of standard output on POSIX systems"})) GTEST_SKIP() << *why;
    const std::string input = sample(200);
    const std::string texts = as_hexadecimal(input);
    struct Way {
        const char* name;
        int flags;            // how the shell opened "console"
        const char* before;   // what "console" held
        off_t position;       // where standard output stood in it
        rlim_t descriptors;   // a limit on open descriptors, or 0
        std::string after;
    };
    const Way ways[] = {
        // 1<>console: read and write, nothing cut by the shell.
        {"ReadWrite", O_RDWR, "an old and longer content, to be cut", 0, 0, texts + "Source eof\n"},
        // 1<console: standard output cannot write it: the name is opened and
        // cut as any output, and the message has nowhere to go.
        {"ReadOnly", O_RDONLY, "an old and longer content", 0, 0, texts},
        // exec >console; echo header: what the script wrote stays.
        {"AfterAHeader", O_WRONLY, "header\nan old tail to be cut", 7, 0, "header\n" + texts + "Source eof\n"},
        // Five descriptors: standard output needs none of its own.
        {"FewDescriptors", O_WRONLY | O_TRUNC, "", 0, 5, texts + "Source eof\n"},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        if (way.descriptors != 0 && !env_or("QV_LAUNCHER", "").empty()) continue; // the launcher's own limit
        Folder folder;
        folder.write("in", input);
        folder.write("console", way.before);
        const int console_fd = open((folder / "console").c_str(), way.flags | O_CLOEXEC);
        ASSERT_GE(console_fd, 0);
        ASSERT_EQ(lseek(console_fd, way.position, SEEK_SET), way.position);
        Child child;
        child.stdout_fd = console_fd;
        if (way.descriptors != 0) {
            child.limit = RLIMIT_NOFILE;
            child.limit_value = way.descriptors;
        }

        const Result result = run("varnock", {"in", "/dev/stdout"}, folder, {}, child);
        close(console_fd);

        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(folder.read("console"), way.after);
        EXPECT_EQ(folder.read("in"), input);
    }
}

// Two runs that share one standard output: the second is refused while the
// first holds it, and the hold ends with the first run, though the open file
// stays open in the shell that gave it. Run as root, each run holds the file
// by opening it again; run as another user on root's file, which neither run
// can open again, the record lock on standard output alone refuses the second.
TEST(EndToEndStandardOutput, OneRunAtATimeAndNoHoldLeftAfterIt)
{
    if (const auto why = cannot_run({.posix = "names of standard output on POSIX systems"})) GTEST_SKIP() << *why;
    const struct {
        const char* name;
        uid_t user; // 0: the test's own
    } runners[] = {{"the file's owner", 0}, {"another user", 65534}};
    for (const auto& runner : runners) {
        SCOPED_TRACE(runner.name);
        if (runner.user != 0 && geteuid() != 0) {
            std::cout << "[  SKIPPED ] runs as another user: running as another user needs root\n";
            continue;
        }
        Folder folder;
        folder.write("second", "abc");
        ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0666), 0);
        ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod((folder / "fifo").c_str(), 0666), 0);
        ASSERT_EQ(chmod((folder / "second").c_str(), 0644), 0);
        const int shell_output = open((folder / "all").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(shell_output, 0);
        // The first run's input is open but not yet fed: it waits, holding its output.
        const int feed = open((folder / "fifo").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(feed, 0);
        Child child;
        child.stdout_fd = shell_output;
        child.user = runner.user;
        const Running first = start("varnock", {"fifo", "/dev/stdout"}, folder.path(), {}, child);
        ASSERT_TRUE(eventually([&] { return holds_lock(first.pid, folder / "all"); }))
            << "the first run held no output in 30 s";

        const Result second = run("varnock", {"second", "/dev/stdout"}, folder, {}, child);
        ASSERT_EQ(write(feed, "xyz", 3), 3);
        close(feed);
        const Result first_result = finish(first);

        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(first_result.status, 0);
        EXPECT_EQ(folder.read("all"), "create Error OutFile\n78 79 7A Source eof\n");
        const int other = open((folder / "all").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "the run's hold outlived it";
        close(other);
        close(shell_output);
    }
}

// A pipe whose writing end another process made non-blocking: the run opens
// the pipe anew, so a reader that is slow to start still gets every text.
TEST(EndToEndStandardOutput, NonBlockingPipeGetsEverything)
{
    if (const auto why = cannot_run({.posix = "names of standard output on POSIX systems"})) GTEST_SKIP() << *why;
    Folder folder;
    const std::string input = sample(300 * 1024);
    folder.write("in", input);
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK), 0);
    Child child;
    child.stdout_fd = pipe_ends[1];
    const Running running = start("varnock", {"in", "/dev/stdout"}, folder.path(), {}, child);
    close(pipe_ends[1]);
    usleep(300000); // the reader comes late

    const std::string received = drain(pipe_ends[0]);
    close(pipe_ends[0]);
    const Result result = finish(running);

    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(same_text(received, as_hexadecimal(input) + "Source eof\n"));
}

// The names of standard output itself.
const char* const kStandardOutputNames[] = {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"};

// Standard output on a file the run could not open again by name: one that
// only appends, or one of another user's that a service manager opened for
// it. The run writes through standard output itself, under each of its names.
TEST(EndToEndStandardOutput, FileThatCannotBeOpenedAgain)
{
    if (const auto why = cannot_run({.posix = "names of standard output on POSIX systems", .root = "append-only files and other users need root"})) {
        GTEST_SKIP() << *why;
    }
    const std::string input = "abc";
    for (const char* name : kStandardOutputNames)
    for (const bool append_only : {true, false}) {
        SCOPED_TRACE(std::string(name) + (append_only ? ", append-only" : ", another user's"));
        Folder folder;
        folder.write("in", input);
        folder.write("log", "before\n");
        ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod((folder / "in").c_str(), 0644), 0);
        ASSERT_EQ(chmod((folder / "log").c_str(), 0600), 0);
        if (append_only && !command_output("chattr +a '" + folder / "log" + "'")) {
            GTEST_SKIP() << "the test folder's file system has no append-only attribute";
        }
        const auto why = append_only ? std::nullopt : out_of_reach(65534, folder.path());
        if (why) GTEST_SKIP() << *why;
        const int log = open((folder / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(log, 0);
        Child child;
        child.stdout_fd = log;
        if (!append_only) child.user = 65534; // nobody

        const Result result = run("varnock", {"in", name}, folder, {}, child);
        close(log);
        if (append_only) command_output("chattr -a '" + folder / "log" + "'");

        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(folder.read("log"), "before\n61 62 63 Source eof\n");
    }
}

// Standard output that cannot be opened again at all: a FIFO without a
// reader, made non-blocking (no wait for a reader that never comes), and a
// pipe of another user's. The run writes through standard output itself.
TEST(EndToEndStandardOutput, PipesThatCannotBeOpenedAgain)
{
    if (const auto why = cannot_run({.posix = "names of standard output on POSIX systems"})) GTEST_SKIP() << *why;
    std::signal(SIGPIPE, SIG_DFL);
    {
        SCOPED_TRACE("a non-blocking FIFO whose reader has gone");
        Folder folder;
        folder.write("in", "abc");
        ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
        const int reader = open((folder / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int writer = open((folder / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        close(reader);
        Child child;
        child.stdout_fd = writer;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{}, {"missing", "out"}, {"in", "out"}, {"in", "/dev/stdout"}}) {
            // A run that waits for a reader would never end: it is ended after five seconds.
            const Running running = start("varnock", args, folder.path(), {}, child);
            int status = 0;
            bool ended = false;
            for (int tenth = 0; tenth < 50 && !ended; ++tenth) {
                usleep(100000);
                ended = waitpid(running.pid, &status, WNOHANG) == running.pid;
            }
            if (!ended) {
                kill(running.pid, SIGKILL);
                waitpid(running.pid, &status, 0);
            }
            close(running.out);
            close(running.err);
            EXPECT_TRUE(ended) << "a run with " << args.size() << " arguments waited for a reader";
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
        close(writer);
        EXPECT_EQ(folder.read("out"), "61 62 63 ");
    }
    if (const auto why = cannot_run({.root = "another user needs root"})) GTEST_SKIP() << *why;
    for (const char* name : kStandardOutputNames) {
        SCOPED_TRACE(std::string("a pipe of another user's, named ") + name);
        Folder folder;
        folder.write("in", "abc");
        ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod((folder / "in").c_str(), 0644), 0);
        Child child;
        child.user = 65534; // nobody; the test's pipe is root's
        if (const auto why = out_of_reach(child.user, folder.path())) GTEST_SKIP() << *why;
        const Result result = run("varnock", {"in", name}, folder, {}, child);
        EXPECT_EQ(result.out, "61 62 63 Source eof\n");
        EXPECT_EQ(result.status, 0);
    }
    {
        SCOPED_TRACE("a pipe of another user's, made non-blocking, full when the texts end");
        Folder folder;
        const std::string input = sample(1024 * 1024);
        folder.write("in", input);
        ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod((folder / "in").c_str(), 0644), 0);
        if (const auto why = out_of_reach(65534, folder.path())) GTEST_SKIP() << *why;
        int pipe_ends[2];
        ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK), 0);
        Child child;
        child.stdout_fd = pipe_ends[1];
        child.user = 65534;
        const Running running = start("varnock", {"in", "/dev/stdout"}, folder.path(), {}, child);
        close(pipe_ends[1]);
        // The reader stops while a pipe's worth of texts is still to come, so that
        // the last texts and the message find the pipe full.
        const std::string expected = as_hexadecimal(input) + "Source eof\n";
        std::string received;
        char buffer[65536];
        while (received.size() < expected.size() - 65536) {
            const ssize_t n = read(pipe_ends[0], buffer, std::min(sizeof buffer, expected.size() - 65536 - received.size()));
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        usleep(500000);
        received += drain(pipe_ends[0]);
        close(pipe_ends[0]);
        const Result result = finish(running);
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(same_text(received, expected));
    }
}

// Standard output on a file of an overlay, and the output named by that
// file's name in its layer, or the other way round: one file under another
// inode, which written apart from standard output would be written over by
// the message. Refused; the file keeps what it held, and the message.
TEST(EndToEndStandardOutput, OtherNameOfItsFileThatIsNotItsInode)
{
    if (const auto why = cannot_run({.posix = "names of standard output on POSIX systems", .root = "mounting an overlay needs root"})) {
        GTEST_SKIP() << *why;
    }
    const struct {
        const char* console; // standard output's file
        const char* output;  // the output's name
    } ways[] = {{"merged/k", "upper/k"}, {"upper/k", "merged/k"}};
    for (const auto& way : ways) {
        SCOPED_TRACE(std::string("standard output on ") + way.console + ", the output named " + way.output);
        Folder folder;
        Mounts mounts;
        for (const char* dir : {"lower", "upper", "work", "merged"}) mkdir((folder / dir).c_str(), 0755);
        folder.write("upper/k", "held\n");
        folder.write("in", "abc");
        const std::string layers = "lowerdir=" + folder / "lower" + ",upperdir=" + folder / "upper" +
                                   ",workdir=" + folder / "work";
        if (!mounts.mount("-t overlay overlay -o '" + layers + "'", folder / "merged")) {
            GTEST_SKIP() << "no overlay could be mounted with " << layers;
        }
        Child child;
        child.stdout_file = folder / way.console;
        child.stdout_flags = O_WRONLY | O_APPEND;

        const Result result = run("varnock", {"in", way.output}, folder, {}, child);

        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(folder.read("upper/k"), "held\ncreate Error OutFile\n");
        EXPECT_EQ(folder.read("in"), "abc");
    }
}

// Standard output on a block device, and the output named by a second device
// node of it: the same device, written through standard output, so that the
// value texts and the message follow each other on it.
TEST(EndToEndStandardOutput, SecondNodeOfItsBlockDevice)
{
    if (const auto why = cannot_run({.posix = "POSIX device nodes", .root = "making a loop device and a device node needs root"})) {
        GTEST_SKIP() << *why;
    }
    Folder folder;
    folder.write("disk.img", std::string(64 * 1024, '.'));
    folder.write("in", "abc");
    LoopDevice loop(folder / "disk.img");
    if (!loop.attached()) GTEST_SKIP() << "no loop device could be attached (losetup -f)";
    struct stat device{};
    ASSERT_EQ(stat(loop.path().c_str(), &device), 0);
    if (mknod((folder / "alias").c_str(), S_IFBLK | 0600, device.st_rdev) != 0) {
        GTEST_SKIP() << "mknod of a block device node failed: " << std::strerror(errno);
    }
    const int probe = open((folder / "alias").c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) GTEST_SKIP() << "the test folder's file system does not open device nodes";
    close(probe);
    const int disk = open(loop.path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(disk, 0);
    Child child;
    child.stdout_fd = disk;

    const Result result = run("varnock", {"in", "alias"}, folder, {}, child);
    close(disk);

    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    ASSERT_TRUE(loop.detach());
    const std::optional<std::string> image = folder.read("disk.img");
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->substr(0, 24), "61 62 63 Source eof\n....");
}

} // namespace

namespace {

// Standard output on the image the input's file system is mounted from, by
// a name of standard output's own: refused, and the refusal is written where
// standard output goes, at the start of the image; the rest of the image,
// the input's file system, is left as it was.
TEST(EndToEndStandardOutput, TheImageOfTheInputsFileSystem)
{
    if (const auto why = cannot_run({.posix = "POSIX devices", .native = "a shell gives the program its standard output",
                                     .root = "loop devices and mounts need root"})) {
        GTEST_SKIP() << *why;
    }
    Folder folder;
    const MountedImage image(folder);
    if (image.skip) GTEST_SKIP() << *image.skip;
    folder.write("mnt/in", sample(2000));
    command_output("sync");
    const std::string before = folder.read("disk.img").value_or("");
    const std::string message = "create Error OutFile\n";
    const Result result =
        run("/bin/sh", {"-c", "exec \"$0\" mnt/in /dev/stdout 1<>disk.img", program_path("varnock")}, folder);
    EXPECT_EQ(result.status, 0);
    const std::string after = folder.read("disk.img").value_or("");
    EXPECT_EQ(after.substr(0, message.size()), message);
    EXPECT_TRUE(after.size() == before.size() && after.compare(64, std::string::npos, before, 64, std::string::npos) == 0)
        << "the image was written past the message";
    EXPECT_EQ(folder.read("mnt/in"), sample(2000));
}

} // namespace
