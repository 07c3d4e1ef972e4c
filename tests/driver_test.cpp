// The driver over in-memory files that can refuse an open, deliver a few bytes
// a read, or fail the Nth read, the Nth write or the closing of the output.
#include "converter/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace converter;

// Stands in for the Win32 file calls: run() gets one of these as its files argument and calls it
// by the Win32 names. The public fields set the behaviour before the run. The read position and
// the call counters are not reset, so each run needs a fresh object.
class FakeFiles {
public:
    std::string input;
    std::string output;
    bool input_opens = true;
    bool output_opens = true;
    std::size_t read_size = 0; // at most this many bytes a read; 0: as many as asked
    int fail_read = 0;         // the Nth read fails (1-based); 0: none does
    int fail_write = 0;        // the Nth write fails (1-based); 0: none does
    std::size_t write_before_failing = 0; // bytes the failing write takes before it fails
    bool fail_close_output = false;
    // The code GetLastError() yields after a failed read, write or close; a refused open yields 2
    // whatever this holds.
    DWORD error = 5;

    std::vector<std::string> calls; // opens and closes, in order

    HANDLE CreateFileA(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES*, DWORD disposition,
                       DWORD flags, HANDLE)
    {
        // Any access other than exactly GENERIC_READ counts as opening the output. The call is
        // recorded before it can be refused, so refused opens show in the list too.
        const bool reading = access == GENERIC_READ;
        calls.push_back(std::string(reading ? "open in " : "open out ") + name);
        EXPECT_EQ(share, 0u);
        EXPECT_EQ(disposition, reading ? OPEN_EXISTING : CREATE_ALWAYS);
        EXPECT_EQ(flags, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
        if (!(reading ? input_opens : output_opens)) {
            last_error_ = 2;
            return INVALID_HANDLE_VALUE;
        }
        // The addresses of two members serve as handles: distinct, never null, and easy to
        // recognise in the later calls.
        return reading ? &in_ : &out_;
    }

    BOOL ReadFile(HANDLE h, void* buffer, DWORD size, DWORD* read, OVERLAPPED*)
    {
        EXPECT_EQ(h, &in_);
        // With read_size 0, full-size requests make read N start at byte (N - 1) * kBlockSize,
        // which the failure tests count on.
        EXPECT_EQ(size, kBlockSize);
        // Counting before comparing makes the first read number 1, so a fail_read of 0 never
        // matches. A failing read consumes no input.
        if (++reads_ == fail_read) {
            last_error_ = error;
            return FALSE;
        }
        // position_ never passes the input's size, so the subtraction cannot wrap. Once all is
        // read this gives 0, and the call succeeds with no bytes, which is how ReadFile reports
        // the end of a file.
        std::size_t n = std::min<std::size_t>(size, input.size() - position_);
        if (read_size != 0) n = std::min(n, read_size);
        input.copy(static_cast<char*>(buffer), n, position_);
        position_ += n;
        *read = static_cast<DWORD>(n);
        return TRUE;
    }

    BOOL WriteFile(HANDLE h, const void* buffer, DWORD size, DWORD* written, OVERLAPPED*)
    {
        EXPECT_EQ(h, &out_);
        const char* bytes = static_cast<const char*>(buffer);
        if (++writes_ == fail_write) {
            // Capped at size, so that no more is taken than the caller's buffer holds.
            const std::size_t taken = std::min<std::size_t>(write_before_failing, size);
            output.append(bytes, taken);
            *written = static_cast<DWORD>(taken);
            last_error_ = error;
            return FALSE;
        }
        output.append(bytes, size);
        *written = size;
        return TRUE;
    }

    BOOL CloseHandle(HANDLE h)
    {
        // Recorded before the failure below, so a close that fails still appears in the list.
        calls.push_back(h == &in_ ? "close in" : "close out");
        if (h == &out_ && fail_close_output) {
            last_error_ = error;
            return FALSE;
        }
        return TRUE;
    }

    DWORD GetLastError() const { return last_error_; }

private:
    int in_ = 0;
    int out_ = 0;
    std::size_t position_ = 0;
    int reads_ = 0;
    int writes_ = 0;
    DWORD last_error_ = 0;
};

// Runs the driver with a captured console; returns what it printed.
std::string run_captured(const Variant& row, FakeFiles& files, std::vector<const char*> args, int* status = nullptr)
{
    std::FILE* console = std::tmpfile();
    EXPECT_NE(console, nullptr);
    std::vector<char*> argv;
    for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
    // argv ends with a null pointer that argc does not count, as for main().
    argv.push_back(nullptr);
    const int result = run(static_cast<int>(args.size()), argv.data(), row, files, console);
    if (status) *status = result;
    std::string text;
    // The run leaves the position at the end of what it printed; going from writing to reading a
    // stream also needs a reposition.
    std::rewind(console);
    // An int keeps EOF apart from a byte of value 0xFF.
    for (int c; (c = std::fgetc(console)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(console);
    return text;
}

TEST(Driver, WrongArgumentCountShowsUsageAndOpensNothing)
{
    // Compared character for character, so spelling, tabs and trailing spaces all count.
    const std::string quarlin_usage =
        "quarlin: file bytes to decimal.\n\n"
        "syntax: quarlin Infile Outfile \n\n"
        "\tThis function will read each byte of Infile  \n\n"
        "\tand write an ASCII decimal equivalent to Outfile seperated by spaces.  \n\n";
    const std::vector<std::vector<const char*>> arg_lists = {
        {"quarlin"}, {"quarlin", "in"}, {"quarlin", "in", "out", "extra"}, {"quarlin", "--help"}};
    for (const auto& args : arg_lists) {
        FakeFiles files;
        // Starts at a value the run should not return, so that the 0 below must come from it.
        int status = -1;
        EXPECT_EQ(run_captured(kDecimal, files, args, &status), quarlin_usage) << args.size() << " arguments";
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(files.calls.empty());
    }
}

// Several blocks of every byte value, so that each pass of the loop has work.
std::string several_blocks()
{
    // Three full blocks and a last one of 1000 bytes.
    std::string bytes(3 * kBlockSize + 1000, '\0');
    // As 7 is odd, each full run of 256 bytes holds every value once; i / 256 shifts the next run
    // by one, so neighbouring runs differ: byte 0 is 0, byte 256 is 1793 mod 256 = 1.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
    return bytes;
}

// The expected text, built one value at a time with render_value_text(), whose result is the
// length to append.
std::string reference(const Variant& row, const std::string& input)
{
    std::string text;
    for (const char c : input) {
        // The cast below keeps bytes from 0x80 up from turning negative where char is signed.
        char chx[kValueTextSize];
        text.append(chx, render_value_text(row, static_cast<std::uint8_t>(c), chx));
    }
    return text;
}

TEST(Driver, ConvertsTheWholeInput)
{
    // The three-byte inputs state their length because they begin with a zero byte, which would
    // end a plain C string at once.
    const struct {
        const Variant& row;
        std::string input;
        std::string output;
        std::size_t read_size;
    } cases[] = {
        {kHexadecimal, std::string("\x00\x0A\xFF", 3), "00 0A FF ", 0},
        {kDecimal, std::string("\x00\x0A\xFF", 3), "0 10 255 ", 0},
        {kDecimal, std::string("\x00\x0A\xFF", 3), "0 10 255 ", 1}, // a byte a read, as a slow pipe gives
        {kDecimal, "", "", 0},
        {kHexadecimal, "", "", 0},
        {kDecimal, several_blocks(), reference(kDecimal, several_blocks()), 0},
        {kHexadecimal, several_blocks(), reference(kHexadecimal, several_blocks()), 1000},
    };
    for (const auto& c : cases) {
        FakeFiles files;
        files.input = c.input;
        files.read_size = c.read_size;
        int status = -1;
        EXPECT_EQ(run_captured(c.row, files, {"p", "in", "out"}, &status), "Source eof\n");
        EXPECT_EQ(status, 0);
        // Compared inside EXPECT_TRUE so that a mismatch does not print texts of several blocks.
        EXPECT_TRUE(files.output == c.output) << c.input.size() << " bytes";
        const std::vector<std::string> calls = {"open in in", "open out out", "close in", "close out"};
        EXPECT_EQ(files.calls, calls);
    }
}

TEST(Driver, OpenFailures)
{
    FakeFiles no_input;
    no_input.input_opens = false;
    EXPECT_EQ(run_captured(kHexadecimal, no_input, {"p", "in", "out"}), "create Error InFile\n");
    EXPECT_EQ(no_input.calls, std::vector<std::string>{"open in in"}); // the output is never opened

    FakeFiles no_output;
    no_output.output_opens = false;
    EXPECT_EQ(run_captured(kHexadecimal, no_output, {"p", "in", "out"}), "create Error OutFile\n");
    // An input already open must be closed again when the output is refused.
    const std::vector<std::string> calls = {"open in in", "open out out", "close in"};
    EXPECT_EQ(no_output.calls, calls);
}

TEST(Driver, ReadFailureKeepsEveryByteBeforeIt)
{
    const std::string input = several_blocks();
    // Read 1 fails with nothing converted; read 4 fails after three full blocks, and the last 1000
    // bytes never reach the output.
    for (int n = 1; n <= 4; ++n) {
        FakeFiles files;
        files.input = input;
        files.fail_read = n;
        files.error = 23;
        int status = -1;
        EXPECT_EQ(run_captured(kHexadecimal, files, {"p", "in", "out"}, &status), "23 \nRead error") << n;
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(files.output == reference(kHexadecimal, input.substr(0, static_cast<std::size_t>(n - 1) * kBlockSize))) << n;
        EXPECT_EQ(files.calls.back(), "close out");
    }
}

TEST(Driver, WriteFailureEndsTheConversionAtOnce)
{
    const std::string input = several_blocks();
    // Writes 1 to 3 each carry the texts of one full block.
    for (int n = 1; n <= 3; ++n) {
        FakeFiles files;
        files.input = input;
        files.fail_write = n;
        files.write_before_failing = 10;
        files.error = 28;
        EXPECT_EQ(run_captured(kDecimal, files, {"p", "in", "out"}), "28 \nWrite error") << n;
        // What was written before the failure, and nothing after it.
        const std::string before = reference(kDecimal, input.substr(0, static_cast<std::size_t>(n - 1) * kBlockSize));
        // For n = 1 the block starts with the bytes 0, 7, 14 and 21, so the ten characters kept
        // are "0 7 14 21 ".
        const std::string failed_block = reference(kDecimal, input.substr(static_cast<std::size_t>(n - 1) * kBlockSize, kBlockSize));
        EXPECT_TRUE(files.output == before + failed_block.substr(0, 10)) << n;
        const std::vector<std::string> calls = {"open in in", "open out out", "close in", "close out"};
        EXPECT_EQ(files.calls, calls);
    }
}

TEST(Driver, FailedCloseOfTheOutputIsAWriteError)
{
    // Every write succeeds here, yet the failed close replaces the "Source eof" message.
    FakeFiles at_end;
    at_end.input = "abc";
    at_end.fail_close_output = true;
    at_end.error = 5;
    EXPECT_EQ(run_captured(kDecimal, at_end, {"p", "in", "out"}), "5 \nWrite error");
    const std::vector<std::string> calls = {"open in in", "open out out", "close in", "close out"};
    EXPECT_EQ(at_end.calls, calls); // the input is closed first, as always

    FakeFiles after_read_error;
    after_read_error.input = "abc";
    // The first read delivers all of "abc"; the second, which would have reported the end, fails.
    // Of the two failures only the write error is printed.
    after_read_error.fail_read = 2;
    after_read_error.fail_close_output = true;
    after_read_error.error = 5;
    EXPECT_EQ(run_captured(kDecimal, after_read_error, {"p", "in", "out"}), "5 \nWrite error");
}

} // namespace
