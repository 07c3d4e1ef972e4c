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

} // namespace
