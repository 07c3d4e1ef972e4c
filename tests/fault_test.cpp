// A fault at every read and every write of the real programs, injected beneath
// them by a preloaded library (fault_shim.cpp): on an input of several read
// blocks, each read of the input and each write of the output in turn fails,
// is interrupted, comes up short, or takes nothing at all; and the closing of
// the output fails or is interrupted.
//
// A failed call ends the run with the error code and "Read error" or "Write
// error"; the output then holds exactly the value texts of the bytes read
// before a read fault, or exactly the bytes written before a write fault. An
// interrupted or short call changes nothing: the run completes. A file that
// takes nothing and reports no error is reported as full.
#include "program_run.hpp"

#include "converter/driver.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace program_run;

struct Fault {
    const char* name;
    const char* call; // "read" or "write"
    const char* what; // errno number, "short" or "zero", as the shim takes it
    int code;         // the error code the run ends with; 0: it completes
};

const Fault kFaults[] = {
    {"ReadFails", "read", "5", EIO},
    {"ReadInterrupted", "read", "4", 0},   // EINTR
    {"ReadShort", "read", "short", 0},
    {"WriteDiskFull", "write", "28", ENOSPC},
    {"WriteFails", "write", "5", EIO},
    {"WriteInterrupted", "write", "4", 0}, // EINTR
    {"WriteShort", "write", "short", 0},
    {"WriteTakesNothing", "write", "zero", ENOSPC},
};

// The environment that preloads the shim with one fault on one file of `folder`.
std::vector<std::string> with_fault(const Folder& folder, const std::string& fault, const std::string& file)
{
    return {"LD_PRELOAD=" QV_FAULT_SHIM, "QV_FAULT=" + fault, "QV_FAULT_FILE=" + folder / file,
            "QV_FAULT_REPORT=" + folder / "report",
            // In a sanitizer build the runtime is loaded after the shim.
            "ASAN_OPTIONS=" + env_or("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"};
}

std::string several_blocks()
{
    std::mt19937 random(4);
    std::string input(3 * converter::kBlockSize + converter::kBlockSize / 2 + 1, '\0');
    for (char& c : input) c = static_cast<char>(random());
    return input;
}

class FaultSweep : public testing::TestWithParam<const char*> {};

TEST_P(FaultSweep, EveryCallOfTheInputAndTheOutput)
{
    if (on_windows()) GTEST_SKIP() << "the faults are injected through the POSIX loader";
    const std::string program = GetParam();
    const std::string input = several_blocks();
    const std::string full = program == "quarlin" ? as_decimal(input) : as_hexadecimal(input);

    for (const Fault& fault : kFaults) {
        const bool on_write = std::string(fault.call) == "write";
        const int code = fault.code;
        int fired = 0;
        for (int nth = 1; nth <= 100; ++nth) {
            SCOPED_TRACE(std::string(fault.name) + ", call " + std::to_string(nth));
            Folder folder;
            folder.write("in", input);
            const Result result =
                run(program, {"in", "out"}, folder,
                    with_fault(folder, std::string(fault.call) + " " + std::to_string(nth) + " " + fault.what,
                               on_write ? "out" : "in"));
            const std::optional<std::string> report = folder.read("report");
            const std::optional<std::string> output = folder.read("out");
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
            EXPECT_TRUE(folder.read("in") == input) << "the input must never change";
            ASSERT_TRUE(output.has_value());
            if (!report) { // past the last call: an ordinary run
                EXPECT_EQ(result.out, "Source eof\n");
                EXPECT_TRUE(same_text(*output, full));
                break;
            }
            ++fired;
            const std::size_t moved = std::stoull(*report);
            if (code == 0) {
                EXPECT_EQ(result.out, "Source eof\n");
                EXPECT_TRUE(same_text(*output, full));
            } else if (on_write) {
                EXPECT_EQ(result.out, std::to_string(code) + " \nWrite error");
                EXPECT_TRUE(same_text(*output, full.substr(0, moved))) << "exactly what was written before the fault";
            } else {
                const std::string delivered = input.substr(0, moved);
                EXPECT_EQ(result.out, std::to_string(code) + " \nRead error");
                EXPECT_TRUE(same_text(*output, program == "quarlin" ? as_decimal(delivered) : as_hexadecimal(delivered)))
                    << "the value texts of every byte read before the fault";
            }
            if (testing::Test::HasFailure()) return;
        }
        // Several blocks in, several blocks out: each call in turn was hit.
        EXPECT_GE(fired, 4) << fault.name;
    }
}

// Closing is where some file systems (NFS, FUSE, CIFS) report that written
// data did not reach the disk: a failed close of the output is a write error,
// never "Source eof", though every value text was handed over. An interrupted
// close is no failure: on Linux the descriptor is closed all the same, and the
// data went the way of every close.
TEST_P(FaultSweep, ClosingTheOutput)
{
    if (on_windows()) GTEST_SKIP() << "the faults are injected through the POSIX loader";
    const std::string program = GetParam();
    const std::string input = several_blocks();
    const struct {
        const char* name;
        const char* what; // as the shim takes it
        const char* console;
    } closings[] = {
        {"fails (EIO)", "5", "5 \nWrite error"},
        {"interrupted (EINTR)", "4", "Source eof\n"},
    };
    for (const auto& closing : closings) {
        SCOPED_TRACE(closing.name);
        Folder folder;
        folder.write("in", input);
        const Result result =
            run(program, {"in", "out"}, folder, with_fault(folder, std::string("close 1 ") + closing.what, "out"));
        EXPECT_EQ(result.out, closing.console);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        ASSERT_TRUE(folder.read("report").has_value()) << "the close was not reached";
        const std::optional<std::string> output = folder.read("out");
        ASSERT_TRUE(output.has_value());
        EXPECT_TRUE(same_text(*output, program == "quarlin" ? as_decimal(input) : as_hexadecimal(input)));
        EXPECT_TRUE(folder.read("in") == input) << "the input must never change";
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, FaultSweep, testing::Values("quarlin", "varnock"),
                         [](const auto& row_info) { return std::string(row_info.param); });

} // namespace

namespace {

// A name taken while the run makes its output (fault_shim.cpp): by a file
// just before a file made without a name is named, or just before one is
// made by its name where no file can be made without one; by a symbolic link
// to a file that is not there. What is under the name by then is opened as
// it is and looked at: a file is converted into; a link is not followed to
// make a file where it leads, a place never looked at.
TEST(NameTaken, WhileTheOutputIsMade)
{
    if (on_windows()) GTEST_SKIP() << "the faults are injected through the POSIX loader";
    const std::string input = several_blocks();
    const struct {
        const char* name;
        const char* at;
        const char* with;
        bool no_unnamed_files;
        const char* console;
    } cases[] = {
        {"by a file, before the new file is named", "naming", "file", false, "Source eof\n"},
        {"by a file, before a new file is made by its name", "making", "file", true, "Source eof\n"},
        {"by a link to nothing, before a new file is made by its name", "making", "link:elsewhere/made", true,
         "create Error OutFile\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        folder.write("in", input);
        mkdir((folder / "elsewhere").c_str(), 0755);
        std::vector<std::string> environment = {"LD_PRELOAD=" QV_FAULT_SHIM, "QV_TAKE_NAME=" + folder / "out",
                                                std::string("QV_TAKE_AT=") + c.at, std::string("QV_TAKE_WITH=") + c.with,
                                                "ASAN_OPTIONS=" + env_or("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"};
        if (c.no_unnamed_files) environment.emplace_back("QV_NO_TMPFILE=1");
        const Result result = run("varnock", {"in", "out"}, folder, environment);
        EXPECT_EQ(result.out, c.console);
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(folder.read("in") == input) << "the input must never change";
        EXPECT_FALSE(folder.read("elsewhere/made").has_value()) << "a file made where the link leads";
        if (std::string(c.console) == "Source eof\n") {
            EXPECT_TRUE(same_text(folder.read("out").value_or("-"), as_hexadecimal(input)));
        } else {
            struct stat status{};
            EXPECT_EQ(lstat((folder / "out").c_str(), &status), 0);
            EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link was replaced";
        }
    }
}

} // namespace

// The name of a new output taken by a link into the file system mounted from
// the input (an image read from standard input, which no lease asks): the
// file there is held in the input, whatever the folder looked at was held in.
#include "end_to_end_posix.hpp"

namespace {

TEST(NameTaken, ByALinkIntoTheFileSystemOfTheInput)
{
    if (const auto why = cannot_run({.posix = "the faults are injected through the POSIX loader",
                                     .native = "a shell gives the program its input",
                                     .root = "loop devices and mounts need root"})) {
        GTEST_SKIP() << *why;
    }
    Folder folder;
    const end_to_end_posix::MountedImage image(folder);
    if (image.skip) GTEST_SKIP() << *image.skip;
    folder.write("mnt/f", "kept");
    const Result result = run("/bin/sh", {"-c", "exec \"$0\" /dev/stdin out < disk.img", program_path("varnock")}, folder,
                              {"LD_PRELOAD=" QV_FAULT_SHIM, "QV_TAKE_NAME=" + folder / "out", "QV_TAKE_AT=making",
                               "QV_TAKE_WITH=link:" + folder / "mnt/f", "QV_NO_TMPFILE=1",
                               "ASAN_OPTIONS=" + env_or("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"});
    EXPECT_EQ(result.out, "create Error OutFile\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(folder.read("mnt/f") == "kept") << "the file in the input's file system was written";
}

} // namespace
