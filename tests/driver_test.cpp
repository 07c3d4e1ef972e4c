// The driver over an in-memory file layer that can refuse an open or fail the
// Nth read, the Nth write or the final flush.
#include "converter/driver.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace converter;

class FakeFiles {
public:
    std::string input;
    std::string output;
    bool input_opens = true;
    bool output_opens = true;
    int fail_read = 0;  // the Nth read fails (1-based); 0: none does
    int fail_write = 0; // the Nth write fails (1-based); 0: none does
    bool fail_flush = false;
    DWORD error = 5;

    std::vector<std::string> calls; // opens, flushes and closes, in order

    HANDLE CreateFileA(const char* name, DWORD access, DWORD share, void*, DWORD disposition, DWORD flags, HANDLE)
    {
        const bool reading = access == GENERIC_READ;
        calls.push_back(std::string(reading ? "open in " : "open out ") + name);
        EXPECT_EQ(share, 0u);
        EXPECT_EQ(disposition, reading ? OPEN_EXISTING : CREATE_ALWAYS);
        EXPECT_EQ(flags, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
        if (!(reading ? input_opens : output_opens)) {
            last_error_ = 2;
            return INVALID_HANDLE_VALUE;
        }
        return reading ? &in_ : &out_;
    }

    BOOL ReadFile(HANDLE h, void* buffer, DWORD size, DWORD* read, void*)
    {
        EXPECT_EQ(h, &in_);
        EXPECT_EQ(size, 1u);
        if (++reads_ == fail_read) {
            last_error_ = error;
            return FALSE;
        }
        *read = position_ < input.size() ? 1 : 0;
        if (*read) *static_cast<char*>(buffer) = input[position_++];
        return TRUE;
    }

    BOOL WriteFile(HANDLE h, const void* buffer, DWORD size, DWORD* written, void*)
    {
        EXPECT_EQ(h, &out_);
        if (++writes_ == fail_write) {
            last_error_ = error;
            return FALSE;
        }
        pending_.append(static_cast<const char*>(buffer), size);
        *written = size;
        return TRUE;
    }

    BOOL FlushFileBuffers(HANDLE h)
    {
        calls.push_back(h == &out_ ? "flush out" : "flush in");
        if (fail_flush) {
            last_error_ = error;
            return FALSE;
        }
        output += pending_;
        pending_.clear();
        return TRUE;
    }

    BOOL CloseHandle(HANDLE h)
    {
        calls.push_back(h == &in_ ? "close in" : "close out");
        return TRUE;
    }

    DWORD GetLastError() const { return last_error_; }

private:
    int in_ = 0;
    int out_ = 0;
    std::size_t position_ = 0;
    int reads_ = 0;
    int writes_ = 0;
    std::string pending_; // written, not yet flushed
    DWORD last_error_ = 0;
};

// Runs the driver with a captured console; returns what it printed.
std::string run_captured(const Variant& row, FakeFiles& files, std::vector<const char*> args, int* status = nullptr)
{
    std::FILE* console = std::tmpfile();
    EXPECT_NE(console, nullptr);
    std::vector<char*> argv;
    for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
    argv.push_back(nullptr);
    const int result = run(static_cast<int>(args.size()), argv.data(), row, files, console);
    if (status) *status = result;
    std::string text;
    std::rewind(console);
    for (int c; (c = std::fgetc(console)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(console);
    return text;
}

TEST(Driver, WrongArgumentCountShowsUsageAndOpensNothing)
{
    const std::string quarlin_usage =
        "quarlin: file bytes to decimal.\n\n"
        "syntax: quarlin Infile Outfile \n\n"
        "\tThis function will read each byte of Infile  \n\n"
        "\tand write an ASCII decimal equivalent to Outfile seperated by spaces.  \n\n";
    const std::vector<std::vector<const char*>> arg_lists = {
        {"quarlin"}, {"quarlin", "in"}, {"quarlin", "in", "out", "extra"}, {"quarlin", "--help"}};
    for (const auto& args : arg_lists) {
        FakeFiles files;
        int status = -1;
        EXPECT_EQ(run_captured(kDecimal, files, args, &status), quarlin_usage) << args.size() << " arguments";
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(files.calls.empty());
    }
}

TEST(Driver, ConvertsTheWholeInput)
{
    const struct {
        const Variant& row;
        std::string input;
        std::string output;
    } cases[] = {
        {kHexadecimal, std::string("\x00\x0A\xFF", 3), "00 0A FF "},
        {kDecimal, std::string("\x00\x0A\xFF", 3), "0 10 255 "},
        {kDecimal, "", ""},
        {kHexadecimal, "", ""},
    };
    for (const auto& c : cases) {
        FakeFiles files;
        files.input = c.input;
        int status = -1;
        EXPECT_EQ(run_captured(c.row, files, {"p", "in", "out"}, &status), "Source eof\n");
        EXPECT_EQ(status, 0);
        EXPECT_EQ(files.output, c.output);
        const std::vector<std::string> calls = {"open in in", "open out out", "flush out", "close in", "close out"};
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
    const std::vector<std::string> calls = {"open in in", "open out out", "close in"};
    EXPECT_EQ(no_output.calls, calls);
}

TEST(Driver, ReadFailureKeepsEveryByteBeforeIt)
{
    for (int n = 1; n <= 4; ++n) {
        FakeFiles files;
        files.input = "abcdef";
        files.fail_read = n;
        files.error = 23;
        int status = -1;
        EXPECT_EQ(run_captured(kHexadecimal, files, {"p", "in", "out"}, &status), "23 \nRead error") << n;
        EXPECT_EQ(status, 0);
        EXPECT_EQ(files.output, std::string("61 62 63 64 65 66 ").substr(0, 3 * static_cast<std::size_t>(n - 1)));
        EXPECT_EQ(files.calls.back(), "close out");
    }
}

TEST(Driver, WriteFailureEndsTheConversionAtOnce)
{
    for (int n = 1; n <= 3; ++n) {
        FakeFiles files;
        files.input = "abc";
        files.fail_write = n;
        files.error = 28;
        EXPECT_EQ(run_captured(kDecimal, files, {"p", "in", "out"}), "28 \nWrite error") << n;
        const std::vector<std::string> calls = {"open in in", "open out out", "close in", "close out"};
        EXPECT_EQ(files.calls, calls); // no flush: nothing more is written after a failed write
    }
}

TEST(Driver, FailedFinalWriteIsNotReportedAsSuccess)
{
    FakeFiles at_end;
    at_end.input = "abc";
    at_end.fail_flush = true;
    at_end.error = 28;
    EXPECT_EQ(run_captured(kDecimal, at_end, {"p", "in", "out"}), "28 \nWrite error");

    FakeFiles after_read_error;
    after_read_error.input = "abc";
    after_read_error.fail_read = 2;
    after_read_error.fail_flush = true;
    after_read_error.error = 5;
    EXPECT_EQ(run_captured(kDecimal, after_read_error, {"p", "in", "out"}), "5 \nWrite error");
}

} // namespace
