// End-to-end cases that only the Windows programs have: command lines as the
// C runtime splits them, batch files, long names, devices, message-mode
// pipes, files held against other openers and the programs' resources, with
// the small Windows programs of tests/windows. They skip elsewhere.
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace program_run;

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
