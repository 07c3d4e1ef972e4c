// Runs the built programs as a user would, in a fresh folder, and checks the
// console bytes, the exit status and the files left behind. With QV_WINDOWS=1
// POSIX-only cases are skipped.
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace program_run;

std::string usage(const std::string& name)
{
    const bool hex = name == "varnock";
    return console(name + ": file bytes to " + (hex ? "hexadecimal" : "decimal") + ".\n\n" +
                   "syntax: " + name + " Infile Outfile \n\n" +
                   "\tThis function will read each byte of Infile  \n\n" +
                   "\tand write an ASCII " + (hex ? "hexadecimal" : "decimal") +
                   " equivalent to Outfile seperated by spaces.  \n\n");
}

std::string all_bytes()
{
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    return bytes;
}

// --- The table -----------------------------------------------------------

enum class Setup { none, directory_in, hard_link_out, symlink_out };

struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    std::string input;            // written to "in" unless absent
    bool has_input;
    std::optional<std::string> old_output; // written to "out" beforehand
    Setup setup;
    std::string console;          // expected console, with \n line ends
    std::optional<std::string> output; // expected content of "out"; nullopt: must not exist
    bool posix_only;
};

// Test names are enough in reports; the bytes of a case are not.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string three_bytes("\x00\x0A\xFF", 3);

std::vector<Case> cases()
{
    const std::string eof = "Source eof\n";
    const std::string in_error = "create Error InFile\n";
    const std::string out_error = "create Error OutFile\n";
    return {
        {"NoArguments", "varnock", {}, "", false, {}, Setup::none, "usage", std::nullopt, false},
        {"OneArgument", "quarlin", {"in"}, "abc", true, {}, Setup::none, "usage", std::nullopt, false},
        {"ThreeArguments", "varnock", {"in", "out", "more"}, "abc", true, {}, Setup::none, "usage", std::nullopt, false},
        {"Help", "varnock", {"--help"}, "", false, {}, Setup::none, "usage", std::nullopt, false},
        {"MissingInput", "varnock", {"in", "out"}, "", false, {}, Setup::none, in_error, std::nullopt, false},
        {"InputIsAFolder", "quarlin", {"in", "out"}, "", false, {}, Setup::directory_in, in_error, std::nullopt, false},
        {"SamePathTwice", "varnock", {"in", "in"}, "keep me", true, {}, Setup::none, out_error, std::nullopt, false},
        {"SameFileOtherSpelling", "quarlin", {"in", "./in"}, "keep me", true, {}, Setup::none, out_error, std::nullopt, false},
        {"OutputIsHardLinkToInput", "varnock", {"in", "out"}, "keep me", true, {}, Setup::hard_link_out, out_error, "keep me", true},
        {"OutputIsSymlinkToInput", "varnock", {"in", "out"}, "keep me", true, {}, Setup::symlink_out, out_error, "keep me", true},
        {"OutputIsAFolder", "varnock", {"in", "."}, "abc", true, {}, Setup::none, out_error, std::nullopt, false},
        {"ExistingOutputIsCut", "varnock", {"in", "out"}, three_bytes, true, std::string(100, 'x'), Setup::none, eof, "00 0A FF ", false},
        {"EmptyInputDecimal", "quarlin", {"in", "out"}, "", true, {}, Setup::none, eof, "", false},
        {"EmptyInputHexadecimal", "varnock", {"in", "out"}, "", true, {}, Setup::none, eof, "", false},
        {"ThreeBytesDecimal", "quarlin", {"in", "out"}, three_bytes, true, {}, Setup::none, eof, "0 10 255 ", false},
        {"ThreeBytesHexadecimal", "varnock", {"in", "out"}, three_bytes, true, {}, Setup::none, eof, "00 0A FF ", false},
        {"AllBytesDecimal", "quarlin", {"in", "out"}, all_bytes(), true, {}, Setup::none, eof, as_decimal(all_bytes()), false},
        {"AllBytesHexadecimal", "varnock", {"in", "out"}, all_bytes(), true, {}, Setup::none, eof, as_hexadecimal(all_bytes()), false},
        {"FullDeviceDecimal", "quarlin", {"in", "/dev/full"}, "abc", true, {}, Setup::none, "28 \nWrite error", std::nullopt, true},
        {"FullDeviceHexadecimal", "varnock", {"in", "/dev/full"}, "abc", true, {}, Setup::none, "28 \nWrite error", std::nullopt, true},
        {"NullDeviceBothWays", "varnock", {"/dev/null", "/dev/null"}, "", false, {}, Setup::none, eof, std::nullopt, true},
    };
}

class EndToEnd : public testing::TestWithParam<Case> {};

TEST_P(EndToEnd, ConsoleStatusAndFiles)
{
    const Case& c = GetParam();
    if (c.posix_only && on_windows()) GTEST_SKIP() << "POSIX devices and links";
    Folder folder;
    if (c.has_input) folder.write("in", c.input);
    if (c.old_output) folder.write("out", *c.old_output);
    switch (c.setup) {
    case Setup::none: break;
    case Setup::directory_in: ASSERT_EQ(mkdir((folder / "in").c_str(), 0755), 0); break;
    case Setup::hard_link_out: ASSERT_EQ(link((folder / "in").c_str(), (folder / "out").c_str()), 0); break;
    case Setup::symlink_out: ASSERT_EQ(symlink("in", (folder / "out").c_str()), 0); break;
    }

    const Result result = run(c.program, c.args, folder);

    EXPECT_EQ(result.out, c.console == "usage" ? usage(c.program) : console(c.console));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(folder.read("out"), c.output);
    if (c.has_input) {
        EXPECT_EQ(folder.read("in"), c.input) << "the input must never change";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EndToEnd, testing::ValuesIn(cases()),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// --- Runs that overlap -----------------------------------------------------

// A first run reads a FIFO that is held open but not yet fed, so it holds its
// files while a second run tries them.
TEST(EndToEndConcurrent, SecondRunIsRefusedWhileTheFirstHoldsTheFiles)
{
    if (on_windows()) GTEST_SKIP() << "uses a FIFO";
    for (const bool same_output : {true, false}) {
        Folder folder;
        ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
        folder.write("in", "second");
        folder.write("out", "old");

        // First run: fifo -> out (same output), or in -> out1 (same input).
        const std::vector<std::string> first_args =
            same_output ? std::vector<std::string>{"fifo", "out"} : std::vector<std::string>{"in", "out1"};
        const std::vector<std::string> second_args =
            same_output ? std::vector<std::string>{"in", "out"} : std::vector<std::string>{"in", "out2"};

        std::optional<Running> first;
        int feed = -1;
        if (same_output) {
            first = start("varnock", first_args, folder.path());
            feed = open((folder / "fifo").c_str(), O_WRONLY); // waits for the first run to open it
            ASSERT_GE(feed, 0);
            // The first run opens its output right after the FIFO; wait until it has cut it.
            for (int i = 0; i < 500 && folder.read("out") != std::string(); ++i) usleep(10000);
            ASSERT_EQ(folder.read("out"), std::string());
        } else {
            // The first run holds "in": make it a program that reads "in" slowly is not
            // possible with a regular file, so hold "in" with a run blocked on its output FIFO.
            ASSERT_EQ(mkfifo((folder / "out1").c_str(), 0600), 0);
            first = start("varnock", first_args, folder.path());
            // It opens "in" first, then blocks opening the output FIFO until a reader comes.
            usleep(200000);
        }

        const Result second = run("varnock", second_args, folder);
        EXPECT_EQ(second.out, same_output ? "create Error OutFile\n" : "create Error InFile\n");
        EXPECT_EQ(second.status, 0);

        if (same_output) {
            ASSERT_EQ(write(feed, "AB", 2), 2);
            close(feed);
        } else {
            const int reader = open((folder / "out1").c_str(), O_RDONLY);
            ASSERT_GE(reader, 0);
            EXPECT_EQ(drain(reader), "73 65 63 6F 6E 64 ");
            close(reader);
        }
        const Result done = finish(*first);
        EXPECT_EQ(done.out, "Source eof\n");
        EXPECT_EQ(folder.read("in"), "second");
        if (same_output) {
            EXPECT_EQ(folder.read("out"), "41 42 ");
        }
        EXPECT_EQ(folder.read("out2"), std::nullopt);
    }
}

} // namespace
