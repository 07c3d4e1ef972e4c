// End-to-end cases of how a run is started on POSIX systems: with its standard
// descriptors closed, and with a console that raises a signal when written
// before any file is opened.
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace program_run;

// --- Standard descriptors ------------------------------------------------------

// A run started with its standard descriptors closed: the files it opens take
// the lowest free descriptors, and the output is never taken for standard
// output. It is cut and holds the value texts alone.
TEST(EndToEndStandardDescriptors, ClosedOnesAreNotTakenForFiles)
{
    if (const auto why = cannot_run({.posix = "POSIX descriptors", .native = "the launcher would take the closed descriptors"})) GTEST_SKIP() << *why;
    for (const std::vector<int>& closed : {std::vector<int>{0, 1}, {1}, {0, 1, 2}}) {
        SCOPED_TRACE(std::to_string(closed.size()) + " closed");
        Folder folder;
        folder.write("in", "abc");
        folder.write("out", std::string(500, '0'));
        Child child;
        child.closed = closed;

        const Result result = run("varnock", {"in", "out"}, folder, {}, child);

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(folder.read("out"), "61 62 63 ");
        EXPECT_EQ(folder.read("in"), "abc");
    }
}

// --- Signals -------------------------------------------------------------------

// A broken pipe or the file-size limit on the console, before any file is
// opened: the message is lost, the status is 0, never death by a signal.
TEST(EndToEndSignals, ConsoleThatCannotBeWrittenBeforeAnyFile)
{
    if (const auto why = cannot_run({.posix = "POSIX signals"})) GTEST_SKIP() << *why;
    std::signal(SIGPIPE, SIG_DFL);
    std::signal(SIGXFSZ, SIG_DFL);
    Folder folder;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"missing", "out"}}) {
        SCOPED_TRACE(args.empty() ? "usage into a closed pipe" : "refused input into a closed pipe");
        int pipe_ends[2];
        ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
        close(pipe_ends[0]);
        Child child;
        child.stdout_fd = pipe_ends[1];
        const Result result = run("varnock", args, folder, {}, child);
        close(pipe_ends[1]);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
    }
    {
        SCOPED_TRACE("usage into a file under a file-size limit of 0");
        Child child;
        child.stdout_file = folder / "console";
        child.limit = RLIMIT_FSIZE;
        child.limit_value = 0;
        const Result result = run("quarlin", {}, folder, {}, child);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(folder.read("console"), "");
    }
}

} // namespace
