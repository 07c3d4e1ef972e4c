// One whole run of the driver, over files whose every call the fuzzer decides:
// how many bytes each read delivers, where the input ends or a read fails and
// with which code, how much the output takes before a write fails, what a
// write that succeeds reports, whether either file opens and whether its
// closing fails. The console (a memory stream), the output bytes and the
// order of the opens and closes are checked against a plain model of what a
// run must do, written here without the converter's help.
//
// Input, read from the front; where it runs out, zeros follow:
//   byte 0      bit 0 varnock (else quarlin); bit 1 the input does not open;
//               bit 2 the output does not open; bit 3 closing the input fails;
//               bit 4 closing the output fails; bits 5-7, when not 0, the
//               argument count (the program's name included) instead of 3
//   1 byte      not 0: the output has room for as many bytes as the next 3
//               give (modulo 2 MiB), and a write past them fails
//   1 byte      not 0: a write that succeeds reports that many bytes fewer
//               than it took (never below 0)
//   4 bytes     the code of a failed write
//   4 bytes     the code of a failed closing of the output
//   then the input, one read result after another:
//     0         the end of the input
//     1         a failed read; 4 bytes give its code
//     2..239    the next (k - 1) bytes are delivered by one read
//     240..255  a read of as many bytes as the next 3 give (at most 2 blocks
//               and a half), made from the 2 bytes after them
// A read result larger than the driver asks for is delivered over several
// reads. The writes are not planned one by one: the output is like a disk of
// a given size, so the model need not know how the driver groups its writes.
//
// What the driver may rely on (converter/files/api.hpp): a write that returns TRUE has
// taken every byte; a backend completes short writes itself. So a write here
// that succeeds takes every byte, but may report fewer: the driver must not
// act on that count. A write that fails may have taken part of its bytes.
#include "converter/driver.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace converter;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

void require(bool holds, const char* what)
{
    if (!holds) fail(what);
}

// The fuzzer's bytes, taken from the front.
class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint32_t word()
    {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = value << 8 | byte();
        return value;
    }
    std::size_t size24()
    {
        std::size_t value = 0;
        for (int i = 0; i < 3; ++i) value = value << 8 | byte();
        return value;
    }
    std::string bytes(std::size_t count)
    {
        std::string taken;
        for (std::size_t i = 0; i < count; ++i) taken.push_back(static_cast<char>(byte()));
        return taken;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

struct ReadResult {
    bool fails = false;
    std::uint32_t error = 0;
    std::string bytes; // empty and not failing: the end of the input
};

// Everything the fuzzer decided for one run.
struct Plan {
    bool varnock = false;
    int argc = 3;
    bool input_opens = true;
    bool output_opens = true;
    bool input_close_fails = false;
    bool output_close_fails = false;
    bool output_limited = false;
    std::size_t output_room = 0;     // what the output takes when limited
    std::uint32_t understated = 0;   // how many bytes fewer a successful write reports
    std::uint32_t write_error = 0;
    std::uint32_t close_error = 0;
    std::vector<ReadResult> reads;   // the last one ends the input or fails
};

constexpr std::size_t kMostInput = 3 * std::size_t{kBlockSize};

Plan plan_of(Script& script)
{
    Plan plan;
    const std::uint8_t flags = script.byte();
    plan.varnock = flags & 1;
    plan.input_opens = !(flags & 2);
    plan.output_opens = !(flags & 4);
    plan.input_close_fails = flags & 8;
    plan.output_close_fails = flags & 16;
    if (const int count = flags >> 5; count != 0) plan.argc = count;
    if (script.byte() != 0) {
        plan.output_limited = true;
        plan.output_room = script.size24() % (std::size_t{2} << 20);
    }
    plan.understated = script.byte();
    plan.write_error = script.word();
    plan.close_error = script.word();

    std::size_t total = 0;
    for (;;) {
        const std::uint8_t kind = script.byte();
        ReadResult result;
        if (kind == 0) {
            plan.reads.push_back(result);
            break;
        }
        if (kind == 1) {
            result.fails = true;
            result.error = script.word();
            plan.reads.push_back(result);
            break;
        }
        if (kind < 240) {
            result.bytes = script.bytes(kind - 1u);
        } else {
            const std::size_t size = script.size24() % (5 * std::size_t{kBlockSize} / 2) + 1;
            const std::uint8_t start = script.byte();
            const std::uint8_t step = script.byte();
            result.bytes.resize(size);
            char* const bytes = result.bytes.data();
            for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(start + step * i + i / 256);
        }
        total += result.bytes.size();
        // Past this, an end of the input, so that one run stays short.
        if (total > kMostInput) {
            plan.reads.push_back(ReadResult{});
            break;
        }
        plan.reads.push_back(std::move(result));
    }
    return plan;
}

// --- The model -------------------------------------------------------------

// The value text of each byte: decimal digits with no leading zeros, or two
// capital hexadecimal digits; then a space.
std::array<std::string, 256> text_table(bool varnock)
{
    static const char digits[] = "0123456789ABCDEF";
    std::array<std::string, 256> table;
    for (std::size_t b = 0; b < 256; ++b) {
        table[b] = varnock ? std::string{digits[b >> 4], digits[b & 15]} : std::to_string(b);
        table[b] += ' ';
    }
    return table;
}

// The value texts of every byte the reads deliver, in order.
std::string value_texts(const std::vector<ReadResult>& reads, bool varnock)
{
    static const std::array<std::string, 256> decimal = text_table(false);
    static const std::array<std::string, 256> hexadecimal = text_table(true);
    const std::array<std::string, 256>& table = varnock ? hexadecimal : decimal;
    std::size_t count = 0;
    for (const ReadResult& read : reads) count += read.bytes.size();
    std::string texts(4 * count, '\0');
    char* next = texts.data();
    for (const ReadResult& read : reads) {
        for (const char c : read.bytes) {
            const std::string& text = table[static_cast<unsigned char>(c)];
            std::memcpy(next, text.data(), text.size());
            next += text.size();
        }
    }
    texts.resize(static_cast<std::size_t>(next - texts.data()));
    return texts;
}

// The code of a failure as a signed decimal number, a space and a line end,
// then the message with no line end.
std::string failure(std::uint32_t code, const char* message)
{
    return std::to_string(static_cast<std::int32_t>(code)) + " \n" + message;
}

struct Outcome {
    std::string console;
    std::string output;
    std::vector<std::string> calls; // opens and closes, in order
};

Outcome model(const Plan& plan)
{
    Outcome expected;
    if (plan.argc != 3) {
        const std::string name = plan.varnock ? "varnock" : "quarlin";
        const std::string base = plan.varnock ? "hexadecimal" : "decimal";
        expected.console = name + ": file bytes to " + base + ".\n\n" + "syntax: " + name + " Infile Outfile \n\n" +
                           "\tThis function will read each byte of Infile  \n\n" + "\tand write an ASCII " + base +
                           " equivalent to Outfile seperated by spaces.  \n\n";
        return expected;
    }
    expected.calls.push_back("open in");
    if (!plan.input_opens) {
        expected.console = "create Error InFile\n";
        return expected;
    }
    expected.calls.push_back("open out");
    if (!plan.output_opens) {
        expected.calls.push_back("close in");
        expected.console = "create Error OutFile\n";
        return expected;
    }
    // Each value text goes out as soon as its byte has been read, so the
    // texts of every byte before the input's end or failure are written
    // before anything else happens; the output takes them up to its room.
    expected.output = value_texts(plan.reads, plan.varnock);
    const ReadResult& last = plan.reads.back();
    if (plan.output_limited && expected.output.size() > plan.output_room) {
        expected.output.resize(plan.output_room);
        expected.console = failure(plan.write_error, "Write error");
    } else {
        expected.console = last.fails ? failure(last.error, "Read error") : "Source eof\n";
    }
    expected.calls.push_back("close in");
    expected.calls.push_back("close out");
    // A failed closing of the output may have lost what was written: a write
    // error, whatever came before.
    if (plan.output_close_fails) expected.console = failure(plan.close_error, "Write error");
    return expected;
}

// --- The files the driver runs over ------------------------------------------

class PlannedFiles {
public:
    explicit PlannedFiles(const Plan& plan) : plan_(plan) {}

    Outcome seen;

    HANDLE CreateFileA(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES*, DWORD disposition,
                       DWORD flags, HANDLE)
    {
        const bool reading = access == GENERIC_READ;
        require(reading || access == GENERIC_WRITE, "an open for neither reading nor writing");
        require(std::string(name) == (reading ? "in" : "out"), "an open of another name than the argument");
        require(share == 0 && flags == (FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN),
                "an open that shares the file or takes other flags");
        require(disposition == (reading ? OPEN_EXISTING : CREATE_ALWAYS), "an open with another disposition");
        require(!(reading ? in_open_ : out_open_), "a file opened twice");
        seen.calls.push_back(reading ? "open in" : "open out");
        if (!(reading ? plan_.input_opens : plan_.output_opens)) {
            fail_with(2);
            return INVALID_HANDLE_VALUE;
        }
        succeed();
        (reading ? in_open_ : out_open_) = true;
        return reading ? &in_ : &out_;
    }

    BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped)
    {
        require(file == &in_ && in_open_, "a read of another handle than the open input");
        require(overlapped == nullptr && read != nullptr, "a read that is not synchronous");
        require(!input_over_, "a read after the input ended or failed");
        require(!output_failed_, "a read after a write failed");
        require(size > 0, "a read of no bytes");
        const ReadResult& result = plan_.reads[next_read_];
        if (result.fails) {
            input_over_ = true;
            return fail_with(result.error);
        }
        if (result.bytes.empty()) input_over_ = true;
        const std::size_t n = std::min<std::size_t>(size, result.bytes.size() - taken_of_read_);
        result.bytes.copy(static_cast<char*>(buffer), n, taken_of_read_);
        taken_of_read_ += n;
        if (taken_of_read_ == result.bytes.size() && !result.bytes.empty()) {
            ++next_read_;
            taken_of_read_ = 0;
        }
        *read = static_cast<DWORD>(n);
        return succeed();
    }

    BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written, OVERLAPPED* overlapped)
    {
        require(file == &out_ && out_open_, "a write to another handle than the open output");
        require(overlapped == nullptr && written != nullptr, "a write that is not synchronous");
        require(!output_failed_, "a write after a write failed");
        std::size_t taken = size;
        if (plan_.output_limited) taken = std::min(taken, plan_.output_room - seen.output.size());
        seen.output.append(static_cast<const char*>(buffer), taken);
        if (taken < size) {
            output_failed_ = true;
            *written = static_cast<DWORD>(taken);
            return fail_with(plan_.write_error);
        }
        *written = size - std::min(size, plan_.understated);
        return succeed();
    }

    BOOL CloseHandle(HANDLE file)
    {
        const bool input = file == &in_;
        require((input && in_open_) || (file == &out_ && out_open_), "a close of a handle that is not open");
        seen.calls.push_back(input ? "close in" : "close out");
        (input ? in_open_ : out_open_) = false;
        if (input ? plan_.input_close_fails : plan_.output_close_fails) {
            return fail_with(input ? 5 : plan_.close_error);
        }
        return succeed();
    }

    // The code of the last call, if it failed. A call that succeeds leaves a
    // code no plan is likely to give (as some Windows calls that succeed
    // leave one), so the driver must ask at once after a failure.
    DWORD GetLastError() const { return last_error_; }

private:
    static constexpr DWORD kStale = 0x5EEDu;

    BOOL succeed()
    {
        last_error_ = kStale;
        return TRUE;
    }
    BOOL fail_with(DWORD code)
    {
        last_error_ = code;
        return FALSE;
    }

    const Plan& plan_;
    int in_ = 0;
    int out_ = 0;
    bool in_open_ = false;
    bool out_open_ = false;
    bool input_over_ = false;
    bool output_failed_ = false;
    std::size_t next_read_ = 0;
    std::size_t taken_of_read_ = 0;
    DWORD last_error_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Script script(data, size);
    const Plan plan = plan_of(script);
    const Outcome expected = model(plan);

    PlannedFiles files(plan);
    files.seen.output.reserve(expected.output.size());
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* console = open_memstream(&text, &length);
    require(console != nullptr, "no memory stream for the console");
    std::vector<std::string> words = {"p", "in", "out"};
    while (words.size() < static_cast<std::size_t>(plan.argc)) words.push_back("more");
    std::vector<char*> argv;
    for (int i = 0; i < plan.argc; ++i) argv.push_back(words[static_cast<std::size_t>(i)].data());
    argv.push_back(nullptr);

    const int status = run(plan.argc, argv.data(), plan.varnock ? kHexadecimal : kDecimal, files, console);

    std::fclose(console);
    files.seen.console.assign(text, length);
    std::free(text);

    require(status == 0, "a status other than 0");
    if (files.seen.console != expected.console) {
        fail("console \"" + files.seen.console + "\", expected \"" + expected.console + "\"");
    }
    if (files.seen.output != expected.output) {
        const auto first = std::mismatch(files.seen.output.begin(), files.seen.output.end(), expected.output.begin(),
                                         expected.output.end());
        fail("output of " + std::to_string(files.seen.output.size()) + " bytes, expected " +
             std::to_string(expected.output.size()) + "; first difference at " +
             std::to_string(first.first - files.seen.output.begin()));
    }
    if (files.seen.calls != expected.calls) {
        std::string seen;
        std::string wanted;
        for (const std::string& call : files.seen.calls) seen += call + "; ";
        for (const std::string& call : expected.calls) wanted += call + "; ";
        fail("opens and closes: " + seen + "expected: " + wanted);
    }
    return 0;
}
