// The conversion core, memory to memory: the driver over the programs' file
// layer, with only the operating system replaced by memory. Reports input
// bytes per second for each row.
#include "memory_os_file.hpp"

#include "converter/driver.hpp"
#include "converter/file_layer.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr std::size_t kInputSize = 16 * 1024 * 1024;

const std::vector<unsigned char>& random_input()
{
    static const std::vector<unsigned char> input = [] {
        std::vector<unsigned char> bytes(kInputSize);
        std::mt19937_64 generator(20261215);
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(generator() >> 56);
        return bytes;
    }();
    return input;
}

// What the row must write for `input`, from its own value texts.
std::size_t expected_output_size(const converter::Variant& row, const std::vector<unsigned char>& input)
{
    const converter::ValueTextTable table(row.value_format);
    std::size_t size = 0;
    char chx[converter::kValueTextSize];
    for (const unsigned char ch : input) size += table.render(ch, chx);
    return size;
}

void convert(benchmark::State& state, const converter::Variant& row)
{
    const auto& input = random_input();
    const std::size_t expected = expected_output_size(row, input);
    std::FILE* console = std::tmpfile();
    if (console == nullptr) {
        state.SkipWithError("no console file");
        return;
    }
    char program[] = "bench";
    char in[] = "in";
    char out[] = "out";
    char* argv[] = {program, in, out, nullptr};

    for (auto _ : state) {
        bench::memory_files.input = input;
        converter::FileLayer files;
        converter::run(3, argv, row, files, console);
        benchmark::DoNotOptimize(bench::memory_files.written);
        if (bench::memory_files.written != expected) {
            state.SkipWithError("wrong output size");
            break;
        }
    }
    std::fclose(console);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void quarlin_decimal(benchmark::State& state) { convert(state, converter::kDecimal); }
void varnock_hexadecimal(benchmark::State& state) { convert(state, converter::kHexadecimal); }

BENCHMARK(quarlin_decimal)->Unit(benchmark::kMillisecond);
BENCHMARK(varnock_hexadecimal)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
