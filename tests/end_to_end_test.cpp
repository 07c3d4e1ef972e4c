// Runs the built programs as a user would, in a fresh folder, and checks the
// console bytes, the exit status and the files left behind. With QV_WINDOWS=1
// the error codes are Windows ones, the cases that need a POSIX system are
// skipped, and names that only Windows takes for the same file are added.
#include "program_run.hpp"

#include "converter/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <cstdio>
#include <cstring>
#include <regex>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

enum class Setup { none, directory_in, hard_link_out, symlink_out, symlink_to_nothing_out };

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

// One byte more than a read asks for: the last byte comes alone, in a second
// read, and must follow the first block's value texts.
std::string one_past_a_block()
{
    std::string bytes(converter::kBlockSize + 1, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
    bytes.back() = '\xA5';
    return bytes;
}

std::vector<Case> cases()
{
    const std::string eof = "Source eof\n";
    const std::string in_error = "create Error InFile\n";
    const std::string out_error = "create Error OutFile\n";
    // Under Wine, /dev/full is still the Linux device: a full disk, reported
    // with the Windows code ERROR_DISK_FULL.
    const std::string disk_full = on_windows() ? "112 \nWrite error" : "28 \nWrite error";
    std::vector<Case> rows = {
        {"NoArguments", "varnock", {}, "", false, {}, Setup::none, "usage", std::nullopt, false},
        {"OneArgument", "quarlin", {"in"}, "abc", true, {}, Setup::none, "usage", std::nullopt, false},
        {"ThreeArguments", "varnock", {"in", "out", "more"}, "abc", true, {}, Setup::none, "usage", std::nullopt, false},
        {"Help", "varnock", {"--help"}, "", false, {}, Setup::none, "usage", std::nullopt, false},
        {"MissingInput", "varnock", {"in", "out"}, "", false, {}, Setup::none, in_error, std::nullopt, false},
        {"InputIsAFolder", "quarlin", {"in", "out"}, "", false, {}, Setup::directory_in, in_error, std::nullopt, false},
        {"SamePathTwice", "varnock", {"in", "in"}, "keep me", true, {}, Setup::none, out_error, std::nullopt, false},
        {"SameFileOtherSpelling", "quarlin", {"in", "./in"}, "keep me", true, {}, Setup::none, out_error, std::nullopt, false},
        {"OutputIsHardLinkToInput", "varnock", {"in", "out"}, "keep me", true, {}, Setup::hard_link_out, out_error, "keep me", false},
        {"OutputIsSymlinkToInput", "varnock", {"in", "out"}, "keep me", true, {}, Setup::symlink_out, out_error, "keep me", false},
        // Not written through, as cp does not: the file would be made where the link leads, never looked at.
        {"OutputIsSymlinkToNothing", "varnock", {"in", "out"}, "abc", true, {}, Setup::symlink_to_nothing_out, out_error, std::nullopt, true},
        {"OutputIsAFolder", "varnock", {"in", "."}, "abc", true, {}, Setup::none, out_error, std::nullopt, false},
        {"OutputInMissingFolder", "quarlin", {"in", "missing/out"}, "abc", true, {}, Setup::none, out_error, std::nullopt, false},
        {"ExistingOutputIsCut", "varnock", {"in", "out"}, three_bytes, true, std::string(100, 'x'), Setup::none, eof, "00 0A FF ", false},
        {"EmptyInputDecimal", "quarlin", {"in", "out"}, "", true, {}, Setup::none, eof, "", false},
        {"EmptyInputHexadecimal", "varnock", {"in", "out"}, "", true, {}, Setup::none, eof, "", false},
        {"ThreeBytesDecimal", "quarlin", {"in", "out"}, three_bytes, true, {}, Setup::none, eof, "0 10 255 ", false},
        {"ThreeBytesHexadecimal", "varnock", {"in", "out"}, three_bytes, true, {}, Setup::none, eof, "00 0A FF ", false},
        {"AllBytesDecimal", "quarlin", {"in", "out"}, all_bytes(), true, {}, Setup::none, eof, as_decimal(all_bytes()), false},
        {"AllBytesHexadecimal", "varnock", {"in", "out"}, all_bytes(), true, {}, Setup::none, eof, as_hexadecimal(all_bytes()), false},
        {"OnePastABlockDecimal", "quarlin", {"in", "out"}, one_past_a_block(), true, {}, Setup::none, eof, as_decimal(one_past_a_block()), false},
        {"OnePastABlockHexadecimal", "varnock", {"in", "out"}, one_past_a_block(), true, {}, Setup::none, eof, as_hexadecimal(one_past_a_block()), false},
        {"FullDeviceDecimal", "quarlin", {"in", "/dev/full"}, "abc", true, {}, Setup::none, disk_full, std::nullopt, false},
        {"FullDeviceHexadecimal", "varnock", {"in", "/dev/full"}, "abc", true, {}, Setup::none, disk_full, std::nullopt, false},
        {"NullDeviceInput", "quarlin", {"/dev/null", "out"}, "", false, std::string("old"), Setup::none, eof, "", true},
        {"NullDeviceOutput", "varnock", {"in", "/dev/null"}, all_bytes(), true, {}, Setup::none, eof, std::nullopt, true},
        {"NullDeviceBothWays", "varnock", {"/dev/null", "/dev/null"}, "", false, {}, Setup::none, eof, std::nullopt, true},
    };
    if (on_windows()) {
        // Names that only Windows takes for the same file: another case, backslashes.
        rows.insert(rows.end(), {
            {"SameFileOtherCase", "varnock", {"in", "IN"}, "keep me", true, {}, Setup::none, out_error, std::nullopt, false},
            {"SameFileBackslashes", "quarlin", {"in", ".\\in"}, "keep me", true, {}, Setup::none, out_error, std::nullopt, false},
        });
    }
    return rows;
}

class EndToEnd : public testing::TestWithParam<Case> {};

TEST_P(EndToEnd, ConsoleStatusAndFiles)
{
    const Case& c = GetParam();
    if (c.posix_only && on_windows()) GTEST_SKIP() << "a POSIX device";
    Folder folder;
    if (c.has_input) folder.write("in", c.input);
    if (c.old_output) folder.write("out", *c.old_output);
    switch (c.setup) {
    case Setup::none: break;
    case Setup::directory_in: ASSERT_EQ(mkdir((folder / "in").c_str(), 0755), 0); break;
    case Setup::hard_link_out: ASSERT_EQ(link((folder / "in").c_str(), (folder / "out").c_str()), 0); break;
    case Setup::symlink_out: ASSERT_EQ(symlink("in", (folder / "out").c_str()), 0); break;
    case Setup::symlink_to_nothing_out: ASSERT_EQ(symlink("new", (folder / "out").c_str()), 0); break;
    }

    const Result result = run(c.program, c.args, folder);

    EXPECT_EQ(result.out, c.console == "usage" ? usage(c.program) : console(c.console));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    const std::optional<std::string> output = folder.read("out");
    if (output && c.output) {
        EXPECT_TRUE(same_text(*output, *c.output));
    } else {
        EXPECT_EQ(output, c.output);
    }
    if (c.has_input) {
        const std::optional<std::string> input = folder.read("in");
        ASSERT_TRUE(input.has_value()) << "the input must never go";
        EXPECT_TRUE(same_text(*input, c.input)) << "the input must never change";
    }
    // Nothing but the input and the output: no folder made for a missing
    // one, no file left beside them.
    for (const std::string& name : folder.names()) {
        EXPECT_TRUE(name == "in" || name == "out") << "a stray file: " << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EndToEnd, testing::ValuesIn(cases()),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// --- Runs that overlap -----------------------------------------------------

// A first run holds its files while a second run tries one of them. The first
// either reads a FIFO that is open but not yet fed (it holds its output "out"),
// or waits to open its output FIFO "out1" (it holds its input "in").
struct Overlap {
    const char* name;
    bool first_holds_output;
    std::vector<std::string> second_args;
    const char* second_console;
};

TEST(EndToEndConcurrent, SecondRunIsRefusedWhileTheFirstHoldsTheFiles)
{
    const Overlap overlaps[] = {
        {"same output", true, {"in", "out"}, "create Error OutFile\n"},
        {"reads the first's output", true, {"out", "out2"}, "create Error InFile\n"},
        {"same input", false, {"in", "out2"}, "create Error InFile\n"},
        {"writes the first's input", false, {"other", "in"}, "create Error OutFile\n"},
    };
    for (const Overlap& overlap : overlaps) {
        SCOPED_TRACE(overlap.name);
        if (!overlap.first_holds_output && on_windows()) {
            std::cout << "[  SKIPPED ] " << overlap.name
                      << ": under Wine a FIFO output does not wait for its reader\n";
            continue;
        }
        Folder folder;
        ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
        folder.write("in", "second");
        folder.write("out", "old");
        folder.write("other", "other");

        std::optional<Running> first;
        int feed = -1;
        if (overlap.first_holds_output) {
            first = start("varnock", {"fifo", "out"}, folder.path());
            feed = open((folder / "fifo").c_str(), O_WRONLY); // waits for the first run to open it
            ASSERT_GE(feed, 0);
            // The first run opens its output right after the FIFO; wait until it has cut it, looking
            // without opening it (a file another program has open is refused).
            ASSERT_TRUE(eventually([&] { return size_of(folder / "out") == 0; })) << "the output was not cut in 30 s";
        } else {
            // It opens "in" first, then blocks opening the output FIFO until a
            // reader comes. However long it takes to start (an emulator, a
            // busy machine), it is tried once it has its input open.
            ASSERT_EQ(mkfifo((folder / "out1").c_str(), 0600), 0);
            first = start("varnock", {"in", "out1"}, folder.path());
            ASSERT_TRUE(eventually([&] { return has_open(first->pid, folder / "in"); }))
                << "the first run did not open its input in 30 s";
        }

        const Result second = run("varnock", overlap.second_args, folder);
        EXPECT_EQ(second.out, console(overlap.second_console));
        EXPECT_EQ(second.status, 0);

        if (overlap.first_holds_output) {
            ASSERT_EQ(write(feed, "AB", 2), 2);
            close(feed);
        } else {
            const int reader = open((folder / "out1").c_str(), O_RDONLY);
            ASSERT_GE(reader, 0);
            EXPECT_EQ(drain(reader), "73 65 63 6F 6E 64 ");
            close(reader);
        }
        const Result done = finish(*first);
        EXPECT_EQ(done.out, console("Source eof\n"));
        EXPECT_EQ(folder.read("in"), "second");
        EXPECT_EQ(folder.read("other"), "other");
        if (overlap.first_holds_output) {
            EXPECT_EQ(folder.read("out"), "41 42 ");
        }
        EXPECT_EQ(folder.read("out2"), std::nullopt);
    }
}

// --- Streams ---------------------------------------------------------------

// Writes all of `bytes`, going on after short writes.
void write_all(int fd, const std::string& bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

// A FIFO fed in pieces with pauses between them: each read that comes up
// short is followed by the next, until the writer closes.
TEST(EndToEndStreams, SlowFifoInputIsConvertedWhole)
{
    Folder folder;
    ASSERT_EQ(mkfifo((folder / "in").c_str(), 0600), 0);
    const Running running = start("quarlin", {"in", "out"}, folder.path());
    const int feed = open((folder / "in").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    std::string input;
    for (const std::size_t size : {1u, 2u, 255u, 4096u, 100000u, 3u}) {
        std::string piece(size, '\0');
        for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<char>((input.size() + i) * 7);
        write_all(feed, piece);
        input += piece;
        usleep(20000);
    }
    close(feed);

    const Result result = finish(running);
    EXPECT_EQ(result.out, console("Source eof\n"));
    EXPECT_EQ(result.status, 0);
    const std::optional<std::string> output = folder.read("out");
    ASSERT_TRUE(output.has_value());
    EXPECT_TRUE(same_text(*output, as_decimal(input)));
}

// The reader of an output FIFO leaves early: a write error (32, a broken
// pipe) ends the run with status 0, never death by SIGPIPE.
TEST(EndToEndStreams, FifoOutputWhoseReaderLeavesIsAWriteError)
{
    if (on_windows()) GTEST_SKIP() << "under Wine a FIFO output does not wait for its reader";
    std::signal(SIGPIPE, SIG_DFL); // the program must ignore it itself
    Folder folder;
    const std::string input(1 << 20, 'A');
    folder.write("in", input);
    ASSERT_EQ(mkfifo((folder / "out").c_str(), 0600), 0);
    const Running running = start("varnock", {"in", "out"}, folder.path());
    const int reader = open((folder / "out").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    char first[300];
    std::size_t got = 0;
    while (got < sizeof first) {
        const ssize_t n = read(reader, first + got, sizeof first - got);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    close(reader);

    const Result result = finish(running);
    EXPECT_EQ(std::string(first, got), as_hexadecimal(std::string(100, 'A')));
    EXPECT_EQ(result.out, "32 \nWrite error");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(folder.read("in") == input);
}

// --- Standard output as the output -----------------------------------------

// The output named as the file standard output already writes to: the file
// ends up holding the value texts, then the console message, as it would
// through a pipe. With `>` the shell has cut it; with `>>` it keeps what it held.
TEST(EndToEndStandardOutput, ValueTextsThenTheMessage)
{
    if (on_windows()) GTEST_SKIP() << "names of standard output on POSIX systems";
    struct Redirect {
        const char* name;
        bool append;
    };
    const Redirect redirects[] = {
        {"/dev/stdout", false},
        {"/dev/fd/1", false},
        {"/proc/self/fd/1", false},
        {"/dev/stdout", true},
    };
    const std::string input = all_bytes();
    for (const Redirect& redirect : redirects) {
        SCOPED_TRACE(std::string(redirect.name) + (redirect.append ? " >>" : " >"));
        Folder folder;
        folder.write("in", input);
        folder.write("console", "held before\n");
        Child child;
        child.stdout_file = folder / "console";
        if (redirect.append) child.stdout_flags = O_WRONLY | O_APPEND;

        const Result result = run("varnock", {"in", redirect.name}, folder, {}, child);

        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        const std::string before = redirect.append ? "held before\n" : "";
        const std::optional<std::string> console_file = folder.read("console");
        ASSERT_TRUE(console_file.has_value());
        EXPECT_TRUE(same_text(*console_file, before + as_hexadecimal(input) + "Source eof\n"));
        EXPECT_EQ(folder.read("in"), input);
    }
}

// --- Resource limits ---------------------------------------------------------

// Past the file-size limit a write fails with EFBIG (27): a write error, the
// output holding every byte up to the limit, never death by SIGXFSZ.
TEST(EndToEndLimits, FileSizeLimitIsAWriteError)
{
    if (on_windows()) GTEST_SKIP() << "a POSIX resource limit";
    std::signal(SIGXFSZ, SIG_DFL); // the program must ignore it itself
    constexpr rlim_t kLimit = 100 * 1024;
    const std::string input(60000, '\x5A');
    for (const std::string program : {"quarlin", "varnock"}) {
        SCOPED_TRACE(program);
        Folder folder;
        folder.write("in", input);
        Child child;
        child.limit = RLIMIT_FSIZE;
        child.limit_value = kLimit;

        const Result result = run(program, {"in", "out"}, folder, {}, child);

        EXPECT_EQ(result.out, "27 \nWrite error");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        const std::string full = program == "quarlin" ? as_decimal(input) : as_hexadecimal(input);
        const std::optional<std::string> output = folder.read("out");
        ASSERT_TRUE(output.has_value());
        EXPECT_TRUE(same_text(*output, full.substr(0, kLimit)));
    }
}

// Under a small address-space limit a run either never starts or runs as
// always. Never started: the system or its loader refused the program (status
// 127, nothing on standard output, no output file). Started: status 0, nothing
// on standard error, one of the programs' messages, and after "Source eof" the
// whole output. An abort, any other status or a message on standard error from
// a started program fails.
TEST(EndToEndLimits, TightAddressSpaceNeverAborts)
{
    if (on_windows()) GTEST_SKIP() << "a POSIX resource limit";
    if (!env_or("QV_LAUNCHER", "").empty()) GTEST_SKIP() << "the limit would bound the launcher, not the program";
#ifdef QV_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve far more address space than any limit tried here";
#endif
    const std::regex failure("[0-9]+ \n(Read|Write) error");
    const std::string input = all_bytes();
    // From 2 MiB to 4 MiB in steps of 32 KiB, where starting and the first
    // requests for memory meet the limit, then a few roomy limits.
    std::vector<rlim_t> limits;
    for (rlim_t limit = 2048 * 1024; limit <= 4096 * 1024; limit += 32 * 1024) limits.push_back(limit);
    for (const rlim_t mib : {rlim_t{6}, rlim_t{16}, rlim_t{64}}) limits.push_back(mib * 1024 * 1024);
    int completed = 0;
    for (const std::string program : {"quarlin", "varnock"}) {
        Folder folder;
        folder.write("in", input);
        const std::string full = program == "quarlin" ? as_decimal(input) : as_hexadecimal(input);
        for (const rlim_t limit : limits) {
            SCOPED_TRACE(program + " under " + std::to_string(limit / 1024) + " KiB of address space");
            unlink((folder / "out").c_str());
            Child child;
            child.limit = RLIMIT_AS;
            child.limit_value = limit;

            const Result result = run(program, {"in", "out"}, folder, {}, child);

            EXPECT_EQ(folder.read("in"), input);
            if (result.status == 127) {
                EXPECT_EQ(result.out, "") << "exit status 127 is for a program that never started";
                EXPECT_EQ(folder.read("out"), std::nullopt);
                continue;
            }
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err, "");
            if (result.out == "Source eof\n") {
                ++completed;
                EXPECT_EQ(folder.read("out"), full);
            } else {
                EXPECT_TRUE(result.out == "create Error InFile\n" || result.out == "create Error OutFile\n" ||
                            std::regex_match(result.out, failure))
                    << "not a message of the programs: \"" << result.out << "\"";
            }
        }
    }
    // The largest limits leave room enough: each program completes there.
    EXPECT_GE(completed, 6);
}

// --- Block devices -------------------------------------------------------------

// A second device node of the input's block device is the input under another
// name: refused before anything is written, the device untouched. It needs
// root, a free loop device and a file system that allows device nodes.
TEST(EndToEndBlockDevices, SecondNodeOfTheInputDeviceIsRefused)
{
    if (on_windows()) GTEST_SKIP() << "POSIX device nodes";
    if (geteuid() != 0) GTEST_SKIP() << "making a loop device and a device node needs root";
    Folder folder;
    std::string image(64 * 1024, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 + 7);
    folder.write("disk.img", image);
    LoopDevice loop(folder / "disk.img");
    if (!loop.attached()) GTEST_SKIP() << "no loop device could be attached (losetup -f)";
    const std::string device = loop.path();

    struct stat st{};
    ASSERT_EQ(stat(device.c_str(), &st), 0);
    ASSERT_TRUE(S_ISBLK(st.st_mode));
    if (mknod((folder / "alias").c_str(), S_IFBLK | 0600, st.st_rdev) != 0) {
        GTEST_SKIP() << "mknod of a block device node failed: " << std::strerror(errno);
    }
    const int probe = open((folder / "alias").c_str(), O_RDONLY);
    if (probe < 0) GTEST_SKIP() << "the test folder's file system does not open device nodes";
    close(probe);

    const Result result = run("varnock", {device, "alias"}, folder);

    EXPECT_EQ(result.out, "create Error OutFile\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(loop.detach()) << "could not detach " << device;
    EXPECT_TRUE(folder.read("disk.img") == image) << "the device's content must never change";
}

// --- Names in any script -----------------------------------------------------

// A folder's files by name, each with its content.
using Files = std::map<std::string, std::string>;

Files files_of(const Folder& folder)
{
    Files files;
    for (const std::string& name : folder.names()) files[name] = folder.read(name).value_or("(unreadable)");
    return files;
}

// A run on names outside ASCII, and the whole folder afterwards: the output
// under its exact name, byte for byte, and no look-alike opened, made or
// changed. On Windows the names travel from the command line to the file
// system in UTF-16, whatever the code page.
struct NamedRun {
    const char* name;
    const char* program;
    Files before;
    std::vector<std::string> args;
    std::string console;
    Files after;
};

void PrintTo(const NamedRun& r, std::ostream* os) { *os << r.name; }

std::vector<NamedRun> named_runs()
{
    const std::string bytes = all_bytes();
    const std::string eof = "Source eof\n";
    return {
        {"Greek", "varnock", {{"δεδομένα.bin", bytes}}, {"δεδομένα.bin", "έξοδος.hex"}, eof,
         {{"δεδομένα.bin", bytes}, {"έξοδος.hex", as_hexadecimal(bytes)}}},
        {"Cyrillic", "quarlin", {{"данные.bin", bytes}}, {"данные.bin", "вывод.dec"}, eof,
         {{"данные.bin", bytes}, {"вывод.dec", as_decimal(bytes)}}},
        {"Chinese", "varnock", {{"数据.bin", bytes}}, {"数据.bin", "输出.hex"}, eof,
         {{"数据.bin", bytes}, {"输出.hex", as_hexadecimal(bytes)}}},
        {"EmojiOutsideTheBasicPlane", "quarlin", {{"📦 data.bin", bytes}}, {"📦 data.bin", "out 😀.dec"}, eof,
         {{"📦 data.bin", bytes}, {"out 😀.dec", as_decimal(bytes)}}},
        // A best fit would have made these "a.txt" and "Lódz.bin".
        {"FullwidthOutputBesideItsLookAlike", "varnock", {{"in", "AB"}, {"a.txt", "keep"}}, {"in", "ａ.txt"}, eof,
         {{"in", "AB"}, {"a.txt", "keep"}, {"ａ.txt", "41 42 "}}},
        {"MissingInputWhoseLookAlikeExists", "quarlin", {{"Lódz.bin", "AB"}}, {"Łódź.bin", "Łódź.dec"},
         "create Error InFile\n", {{"Lódz.bin", "AB"}}},
        {"InputAndOutputBesideTheirLookAlikes", "quarlin",
         {{"Łódź.bin", "\x01"}, {"Lódz.bin", "AB"}, {"Lódz.dec", "keep"}}, {"Łódź.bin", "Łódź.dec"}, eof,
         {{"Łódź.bin", "\x01"}, {"Lódz.bin", "AB"}, {"Lódz.dec", "keep"}, {"Łódź.dec", "1 "}}},
        {"InputNamedAgainAsOutput", "varnock", {{"Łódź.bin", "keep me"}}, {"Łódź.bin", "./Łódź.bin"},
         "create Error OutFile\n", {{"Łódź.bin", "keep me"}}},
    };
}

class Names : public testing::TestWithParam<NamedRun> {};

TEST_P(Names, ExactlyTheNamedFiles)
{
    const NamedRun& r = GetParam();
    Folder folder;
    for (const auto& [name, content] : r.before) folder.write(name, content);

    const Result result = run(r.program, r.args, folder);

    EXPECT_EQ(result.out, console(r.console));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(files_of(folder), r.after);
}

INSTANTIATE_TEST_SUITE_P(Table, Names, testing::ValuesIn(named_runs()),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// --- Windows only ------------------------------------------------------------

// A program of the Windows suite (tests/windows), found in QV_WINDOWS_TOOLS.
std::string windows_tool(const std::string& name)
{
    const std::string folder = env_or("QV_WINDOWS_TOOLS", "");
    EXPECT_FALSE(folder.empty()) << "QV_WINDOWS_TOOLS must name the folder of the Windows suite's programs";
    return folder + "/" + name + ".exe";
}

std::string backslashes(std::string name)
{
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

// A Linux path as Wine names it on its drive Z:.
std::string windows_path(const std::string& path) { return "Z:" + backslashes(path); }

std::string hex_digits(const std::string& bytes)
{
    std::string hex = as_hexadecimal(bytes);
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    return hex;
}

// The lines of a console text, without their line ends.
std::vector<std::string> console_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The arguments print_arguments.exe printed: the program's name first.
std::vector<std::string> printed_arguments(const Result& printed)
{
    std::vector<std::string> lines = console_lines(printed.out);
    EXPECT_EQ(printed.status, 0) << printed.err;
    if (lines.empty() || lines[0] != std::to_string(lines.size() - 1)) {
        ADD_FAILURE() << "print_arguments printed no count and its arguments: " << printed.out;
        return {};
    }
    lines.erase(lines.begin());
    return lines;
}

// What varnock must have done in `folder`, which held `before`, given the
// arguments the C runtime gives: with two names, the first converted into the
// second (or refused, when the folder holds no file of that name); with any
// other count, the usage text. Every other file stays as it was.
void expect_run_on(const std::vector<std::string>& arguments, const Files& before, const Result& result,
                   const Folder& folder)
{
    Files after = before;
    if (arguments.size() != 3) {
        EXPECT_EQ(result.out, usage("varnock")) << result.err;
    } else if (before.count(arguments[1]) == 0) {
        EXPECT_EQ(result.out, console("create Error InFile\n")) << result.err;
    } else {
        after[arguments[2]] = as_hexadecimal(before.at(arguments[1]));
        EXPECT_EQ(result.out, console("Source eof\n")) << result.err;
    }
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(files_of(folder), after);
}

// Command lines as a program is given them by whatever starts it. The C
// runtime splits the program's name (the first word) by other rules than the
// rest: quotes there only switch spaces off and on. The programs must see the
// count and the names every C program sees; print_arguments.exe shows those.
// Whatever the first word says, the program started is the one asked for.
struct CommandLine {
    const char* name;
    std::string line;
    Files files; // besides "in", holding "AB"
};

void PrintTo(const CommandLine& c, std::ostream* os) { *os << c.name; }

class WindowsCommandLines : public testing::TestWithParam<CommandLine> {};

TEST_P(WindowsCommandLines, TheCountAndNamesOfTheCRuntime)
{
    if (!on_windows()) GTEST_SKIP() << "Windows command lines";
    const CommandLine& c = GetParam();
    Folder folder;
    folder.write("in", "AB");
    for (const auto& [name, content] : c.files) folder.write(name, content);

    const std::string launcher = windows_tool("run_command_line");
    const std::vector<std::string> arguments = printed_arguments(
        run(launcher, {windows_path(windows_tool("print_arguments")), hex_digits(c.line)}, folder));
    ASSERT_FALSE(arguments.empty());
    const Files before = files_of(folder);

    const Result result = run(launcher, {windows_path(program_path("varnock")), hex_digits(c.line)}, folder);

    expect_run_on(arguments, before, result, folder);
}

std::vector<CommandLine> command_lines()
{
    // A file named like the program: a split that took the program's name for
    // an input would convert it.
    const Files program{{"varnock.exe", "MZ"}};
    return {
        {"Plain", "varnock.exe in out", {}},
        {"QuotedProgramPath", "\"Z:\\bin\\varnock.exe\" in out", {}},
        {"QuotedDriveBeforeThePath", "\"Z:\"\\bin\\varnock.exe in out", {}},
        {"QuotedDriveAndOneName", "\"Z:\"varnock.exe in", program},
        {"QuotedFolderWithASpace", "\"C:\\dir with space\"\\varnock.exe in out", {}},
        {"QuotedFolderEndingInABackslash", "\"Z:\\bin\\\"varnock.exe in out", program},
        {"QuotedFolderEndingInABackslashAndOneName", "\"Z:\\bin\\\"varnock.exe in", program},
        {"QuotedSpaceInsideTheName", "my\" var\"nock.exe in out", {}},
        {"NothingBeforeTheFirstSpace", " varnock.exe in out", {}},
        {"Tabs", "varnock.exe\tin\tout", {}},
        {"QuotedNames", "varnock.exe \"in put\" \"out put\"", {{"in put", "CD"}}},
        {"QuotesInsideNames", "varnock.exe i\"n\" o\"u\"t", {}},
        {"EmptyArgument", "varnock.exe in \"\" out", {}},
        {"EscapedQuote", "varnock.exe in\\\" out", {}},
        {"DoubledQuoteInsideQuotes", "varnock.exe \"in\"\"\" out", {}},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, WindowsCommandLines, testing::ValuesIn(command_lines()),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// Batch files that start a program beside them, run through cmd. PROGRAM
// stands for the program's file name; the batch file and the programs are in
// the folder "bin" (and "my tools"), the files in the current folder.
struct BatchLine {
    const char* name;
    std::string line;
};

void PrintTo(const BatchLine& b, std::ostream* os) { *os << b.name; }

class WindowsBatchFiles : public testing::TestWithParam<BatchLine> {};

std::string with_program(std::string line, const std::string& program)
{
    line.replace(line.find("PROGRAM"), 7, program);
    return line;
}

TEST_P(WindowsBatchFiles, TheCountAndNamesOfTheCRuntime)
{
    if (!on_windows()) GTEST_SKIP() << "Windows batch files";
    const BatchLine& b = GetParam();
    Folder folder;
    ASSERT_EQ(mkdir((folder / "bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder / "my tools").c_str(), 0755), 0);
    for (const std::string& tool : {program_path("varnock"), windows_tool("print_arguments")}) {
        const std::string name = tool.substr(tool.rfind('/') + 1);
        std::ifstream in(tool, std::ios::binary);
        std::ofstream(folder / ("bin/" + name), std::ios::binary) << in.rdbuf();
        ASSERT_EQ(link((folder / ("bin/" + name)).c_str(), (folder / ("my tools/" + name)).c_str()), 0);
    }
    folder.write("bin/convert.bat", "@echo off\r\n" + with_program(b.line, "varnock.exe") + "\r\n");
    folder.write("bin/print.bat", "@echo off\r\n" + with_program(b.line, "print_arguments.exe") + "\r\n");
    folder.write("in", "AB");

    const std::vector<std::string> arguments = printed_arguments(run("cmd", {"/c", "bin\\print.bat"}, folder));
    ASSERT_FALSE(arguments.empty());
    const Files before = files_of(folder);

    const Result result = run("cmd", {"/c", "bin\\convert.bat"}, folder);

    expect_run_on(arguments, before, result, folder);
}

// The program beside the batch file as batch files name it ("%~dp0" is the
// batch file's folder, with a backslash at its end; "%~d0" its drive, "%~p0"
// the rest), with the input and the output, or the output forgotten.
INSTANTIATE_TEST_SUITE_P(Table, WindowsBatchFiles,
                         testing::Values(BatchLine{"QuotedFolder", "\"%~dp0\"PROGRAM in out"},
                                         BatchLine{"QuotedFolderAndOneName", "\"%~dp0\"PROGRAM in"},
                                         BatchLine{"QuotedPath", "\"%~dp0PROGRAM\" in out"},
                                         BatchLine{"QuotedFolderWithASpace", "\"%~dp0..\\my tools\"\\PROGRAM in out"},
                                         BatchLine{"QuotedDrive", "\"%~d0\"%~p0PROGRAM in out"},
                                         BatchLine{"QuotedDriveAndOneName", "\"%~d0\"%~p0PROGRAM in"}),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// Names of 300 characters and more, as input and output: relative, absolute,
// and absolute after \\?\, which Windows takes at any length.
TEST(EndToEndWindows, LongNames)
{
    if (!on_windows()) GTEST_SKIP() << "Windows names";
    const std::string folders = std::string(120, 'f') + "/" + std::string(120, 'g');
    const std::string input = folders + "/" + std::string(70, 'i') + ".bin";
    const std::string output = folders + "/" + std::string(70, 'o') + ".hex";
    using Spelling = std::string (*)(const Folder&, const std::string&);
    const Spelling relative = [](const Folder&, const std::string& name) { return backslashes(name); };
    const Spelling absolute = [](const Folder& f, const std::string& name) { return windows_path(f / name); };
    const Spelling verbatim = [](const Folder& f, const std::string& name) {
        return "\\\\?\\" + windows_path(f / name);
    };
    struct LongRun {
        const char* name;
        Spelling in;
        Spelling out;
        std::string out_name; // the output's file, named with `out`
        std::string console;
    };
    const LongRun runs[] = {
        {"relative", relative, relative, output, "Source eof\n"},
        {"absolute", absolute, absolute, output, "Source eof\n"},
        {"after \\\\?\\", verbatim, verbatim, output, "Source eof\n"},
        {"the input again, after \\\\?\\", relative, verbatim, input, "create Error OutFile\n"},
    };
    ASSERT_GE(input.size(), 300u);
    for (const LongRun& r : runs) {
        SCOPED_TRACE(r.name);
        Folder folder;
        ASSERT_EQ(system(("mkdir -p '" + (folder / folders) + "'").c_str()), 0);
        folder.write(input, all_bytes());

        const Result result = run("varnock", {r.in(folder, input), r.out(folder, r.out_name)}, folder);

        EXPECT_EQ(result.out, console(r.console));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(folder.read(input), all_bytes()) << "the input must never change";
        const std::optional<std::string> converted = as_hexadecimal(all_bytes());
        EXPECT_EQ(folder.read(output), r.out_name == output ? converted : std::nullopt);
    }
}

// NUL, the Windows null device, takes the whole output and leaves no file.
TEST(EndToEndWindows, NulDeviceAsOutput)
{
    if (!on_windows()) GTEST_SKIP() << "a Windows device";
    for (const char* device : {"NUL", "nul"}) {
        SCOPED_TRACE(device);
        Folder folder;
        folder.write("in", all_bytes());
        const Result result = run("varnock", {"in", device}, folder);
        EXPECT_EQ(result.out, console("Source eof\n"));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(files_of(folder), (Files{{"in", all_bytes()}}));
    }
}

// On a message-mode named pipe an empty message is a read of 0 bytes; the
// input goes on until the writer closes its end.
TEST(EndToEndWindows, EmptyPipeMessageIsNotTheEnd)
{
    if (!on_windows()) GTEST_SKIP() << "a Windows named pipe";
    Folder folder;
    const std::string pipe = "qv-messages-" + std::to_string(getpid());
    const Running writer = start(windows_tool("message_pipe_writer"), {pipe, "AB", "", "CD"}, folder.path());
    // It says "ready" once the pipe exists.
    std::string said;
    char c;
    while (said.find('\n') == std::string::npos && read(writer.out, &c, 1) == 1) said += c;
    ASSERT_NE(said.find("ready"), std::string::npos) << said;

    const Result result = run("varnock", {"\\\\.\\pipe\\" + pipe, "out"}, folder);
    if (result.out != console("Source eof\n")) kill(writer.pid, SIGKILL); // it may still wait for a client
    const Result written = finish(writer);

    EXPECT_EQ(result.out, console("Source eof\n"));
    EXPECT_EQ(folder.read("out"), "41 42 43 44 ");
    EXPECT_EQ(written.status, 0) << written.err;
}

// What open_shared.exe printed for a file: its lines, each "ACCESS SHARING RESULT".
std::vector<std::string> shared_opens(const Folder& folder, const std::string& name)
{
    const Result result = run(windows_tool("open_shared"), {windows_path(folder / name)}, folder);
    EXPECT_EQ(result.status, 0) << result.err;
    return console_lines(result.out);
}

// Every open open_shared.exe tries, each with the result it must get.
std::vector<std::string> every_open_ending(const std::string& result)
{
    std::vector<std::string> lines;
    for (const char* access : {"read", "write", "delete"}) {
        for (const char* sharing : {"read", "write", "delete", "all"}) {
            lines.push_back(std::string(access) + " " + sharing + " " + result);
        }
    }
    return lines;
}

// While a run holds its files, another program's open of either of them, for
// reading, writing or deletion, fails with a sharing violation (32) whatever
// sharing it offers; once the run has ended, the same opens succeed. The run
// is kept holding its files by a FIFO: an input the test feeds only after the
// opens (the output is held), or an output whose reader waits until after
// them (the input is held).
TEST(EndToEndWindows, HeldFilesRefuseEveryOtherOpener)
{
    if (!on_windows()) GTEST_SKIP() << "Windows sharing";
    for (const bool input_held : {false, true}) {
        SCOPED_TRACE(input_held ? "the input, while the run waits for its output's reader"
                                : "the output, while the run waits for its input");
        Folder folder;
        ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
        const std::string input = input_held ? std::string(1 << 20, 'A') : "AB";
        std::optional<Running> running;
        int fifo = -1;
        if (input_held) {
            // Three MiB of texts do not fit in a FIFO: the run waits on its writes.
            folder.write("in", input);
            fifo = open((folder / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fifo, 0);
            running = start("varnock", {"in", "fifo"}, folder.path());
            pollfd ready{fifo, POLLIN, 0};
            ASSERT_EQ(poll(&ready, 1, 20000), 1) << "the run wrote nothing into the FIFO";
        } else {
            folder.write("out", "old");
            running = start("varnock", {"fifo", "out"}, folder.path());
            fifo = open((folder / "fifo").c_str(), O_WRONLY | O_CLOEXEC); // waits for the run to open it
            ASSERT_GE(fifo, 0);
            // The run opens its output right after the FIFO; wait until it has cut it, looking
            // without opening it (which share mode 0 would refuse the run).
            ASSERT_TRUE(eventually([&] { return size_of(folder / "out") == 0; })) << "the output was not cut in 30 s";
        }
        usleep(300000);
        const std::string held = input_held ? "in" : "out";

        const std::vector<std::string> while_held = shared_opens(folder, held);

        if (input_held) {
            ASSERT_EQ(fcntl(fifo, F_SETFL, 0), 0);
            const std::string received = drain(fifo);
            EXPECT_TRUE(same_text(received, as_hexadecimal(input)));
        } else {
            ASSERT_EQ(write(fifo, "AB", 2), 2);
        }
        close(fifo);
        const Result result = finish(*running);
        EXPECT_EQ(result.out, console("Source eof\n"));
        EXPECT_EQ(while_held, every_open_ending("32"));
        EXPECT_EQ(shared_opens(folder, held), every_open_ending("0")) << "the files are free once the run ends";
        if (input_held) {
            EXPECT_EQ(folder.read("in"), input);
        } else {
            EXPECT_EQ(folder.read("out"), "41 42 ");
        }
    }
}

// The version information and the manifest of each .exe, as the system reads
// them from the file.
TEST(EndToEndWindows, VersionInformationAndManifest)
{
    if (!on_windows()) GTEST_SKIP() << "Windows resources";
    for (const std::string program : {"quarlin", "varnock"}) {
        SCOPED_TRACE(program);
        const std::string path = program_path(program);
        const std::string folder = path.substr(0, path.rfind('/'));
        const std::string file = path.substr(path.rfind('/') + 1);
        const Result result = finish(start(windows_tool("resource_info"), {file}, folder));
        ASSERT_EQ(result.status, 0) << "standard error: " << result.err << "\nstandard output: " << result.out;

        const std::size_t manifest_at = result.out.find("Manifest:\n");
        ASSERT_NE(manifest_at, std::string::npos) << result.out;
        std::map<std::string, std::string> values;
        std::istringstream lines(result.out.substr(0, manifest_at));
        for (std::string line; std::getline(lines, line);) {
            const std::size_t equals = line.find('=');
            if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
        }
        EXPECT_EQ(values["ProductName"], "quarlin and varnock");
        EXPECT_EQ(values["ProductVersion"], QV_VERSION);
        EXPECT_EQ(values["FileVersion"], QV_VERSION);
        EXPECT_EQ(values["FixedProductVersion"], std::string(QV_VERSION) + ".0");
        EXPECT_EQ(values["OriginalFilename"], program + ".exe");
        EXPECT_EQ(values["InternalName"], program);
        EXPECT_EQ(values["FileDescription"].rfind(program + ": file bytes to ", 0), 0u) << values["FileDescription"];
        EXPECT_EQ(values["LegalCopyright"], "Copyright (c) 2026 the quarlin and varnock authors");

        const std::string manifest = result.out.substr(manifest_at);
        EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos) << manifest;
        // Names never pass through a code page: the name tables run the
        // programs in the system's own (1252 under Wine), not in UTF-8.
        EXPECT_EQ(manifest.find("activeCodePage"), std::string::npos) << manifest;
        EXPECT_NE(manifest.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"), std::string::npos)
            << manifest;
    }
}

} // namespace
