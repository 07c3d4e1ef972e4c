// The conversion core, memory to memory, in input bytes per second:
// - each block renderer this processor can run, for both rows, a block at a time;
// - the whole driver, with the chosen renderer, over files held in memory.
#include "converter/render/block_render.hpp"
#include "converter/driver.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace converter;

// Equal to 128 full blocks of kBlockSize (128 KiB), so no short block comes at the end.
constexpr std::size_t kInputSize = 16 * 1024 * 1024;

// Built on the first call and shared from then on. The benchmarks call it ahead of their timed
// loops, so making the bytes is not measured and each one works on the same data.
const std::vector<unsigned char>& random_input()
{
    static const std::vector<unsigned char> input = [] {
        std::vector<unsigned char> bytes(kInputSize);
        std::mt19937_64 generator(20261215);
        // Keeps the top 8 of each draw's 64 bits, so the whole range 0 to 255 can occur.
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(generator() >> 56);
        return bytes;
    }();
    return input;
}

void render_blocks(benchmark::State& state, const BlockRenderer* renderer, Base base)
{
    const auto& input = random_input();
    // Sized for one full block and overwritten by the next, as the driver does with its own
    // buffer.
    std::vector<char> out(rendered_capacity(kBlockSize));
    const RenderBlock render = (*renderer)(base);
    for (auto _ : state) {
        for (std::size_t at = 0; at < input.size(); at += kBlockSize) {
            const std::size_t count = std::min<std::size_t>(kBlockSize, input.size() - at);
            benchmark::DoNotOptimize(render(input.data() + at, count, out.data()));
            // Makes the compiler treat the rendered text as read, so its stores count as needed
            // although nothing here uses them.
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// The input as a file to read, and an output that keeps only its length.
class MemoryFiles {
public:
    explicit MemoryFiles(const std::vector<unsigned char>& input) : input_(input) {}
    std::size_t written = 0;

    // The access right alone picks the handle; the name is ignored. The addresses of two members
    // serve as distinct, non-null handles.
    HANDLE CreateFileA(const char*, DWORD access, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE)
    {
        return access == GENERIC_READ ? static_cast<HANDLE>(&in_) : static_cast<HANDLE>(&out_);
    }
    BOOL ReadFile(HANDLE, void* buffer, DWORD size, DWORD* read, OVERLAPPED*)
    {
        // Once the input is used up n is 0, and TRUE with a count of 0 is what ends the loop in
        // run.
        const std::size_t n = std::min<std::size_t>(size, input_.size() - position_);
        std::memcpy(buffer, input_.data() + position_, n);
        position_ += n;
        *read = static_cast<DWORD>(n);
        return TRUE;
    }
    BOOL WriteFile(HANDLE, const void* buffer, DWORD size, DWORD* done, OVERLAPPED*)
    {
        benchmark::DoNotOptimize(buffer);
        written += size;
        *done = size;
        return TRUE;
    }
    BOOL CloseHandle(HANDLE) { return TRUE; }
    DWORD GetLastError() { return 0; }

private:
    const std::vector<unsigned char>& input_;
    std::size_t position_ = 0;
    int in_ = 0;
    int out_ = 0;
};

void whole_run(benchmark::State& state, const Variant& row)
{
    const auto& input = random_input();
    // Each run prints its closing message; a temporary file keeps those lines out of the
    // benchmark's report.
    std::FILE* console = std::tmpfile();
    if (console == nullptr) {
        state.SkipWithError("no console file");
        return;
    }
    char program[] = "bench";
    char in[] = "in";
    char out[] = "out";
    char* argv[] = {program, in, out, nullptr};
    std::size_t expected = 0;
    for (const unsigned char byte : input) expected += value_texts(row.base)[byte].length;

    for (auto _ : state) {
        // Needed anew each time: position_ is never rewound, so a reused object would give an
        // empty second run whose old `written` still passed the check below.
        MemoryFiles files(input);
        run(3, argv, row, files, console);
        // run returns 0 even after a failed read or write, so the size is what shows a broken run.
        if (files.written != expected) {
            state.SkipWithError("wrong output size");
            break;
        }
    }
    std::fclose(console);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// Initialised before main starts, so the benchmarks are registered by the time BENCHMARK_MAIN
// looks for them.
const bool registered = [] {
    for (const BlockRenderer* renderer : supported_renderers()) {
        for (const Base base : {Base::decimal, Base::hexadecimal}) {
            const std::string name = std::string(base == Base::decimal ? "decimal/" : "hexadecimal/") +
                                     std::string(renderer->name);
            benchmark::RegisterBenchmark(name.c_str(), render_blocks, renderer, base)->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RegisterBenchmark("quarlin_run", whole_run, kDecimal)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("varnock_run", whole_run, kHexadecimal)->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace

BENCHMARK_MAIN();
