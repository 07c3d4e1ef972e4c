// A main for a fuzz target where libFuzzer is not at hand (32-bit ARM under
// qemu-arm): it runs LLVMFuzzerTestOneInput on each seed, then, for the given
// seconds, on inputs made from the seeds by random changes and on inputs of
// random bytes. No coverage guides it; the changes are the ones that matter to
// a renderer: lengths around its 16-byte step, bytes at the edges of the text
// widths (9 and 10, 99 and 100, 199 and 200), runs of bytes of one width, and
// the two bytes that set the alignments.
//
//   fuzz_renderers_standalone [-max_total_time=S] [-seed=N] [-artifact_prefix=P] SEED...
//
// Each SEED is a file or a folder of files. Without -max_total_time it runs
// the seeds once and stops, so `fuzz_renderers_standalone FILE` repeats a
// finding. A finding ends the program as the target or a sanitizer ends it
// (abort, or a signal); the input that caused it is written first to
// P<seed>-<run> (with AddressSanitizer and UndefinedBehaviorSanitizer, set
// abort_on_error=1 in their options so that they end it by abort). The
// random changes are drawn from the seed printed at the start: -seed=N makes
// the same inputs again.
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

using Input = std::vector<std::uint8_t>;

constexpr std::size_t kMaxSize = 4096;
constexpr std::array<std::uint8_t, 9> kEdges{0, 9, 10, 99, 100, 199, 200, 254, 255};

// What the signal handler writes out: the input being run, and where.
const Input* current = nullptr;
std::array<char, 4096> artifact{};

extern "C" void write_artifact(int signal_number)
{
    if (current != nullptr && artifact[0] != '\0') {
        const int fd = open(artifact.data(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            const auto* at = current->data();
            std::size_t left = current->size();
            while (left > 0) {
                const ssize_t n = write(fd, at, left);
                if (n <= 0) break;
                at += n;
                left -= static_cast<std::size_t>(n);
            }
            close(fd);
            static constexpr char kNote[] = "standalone fuzzing: the input of this finding is in ";
            (void)!write(STDERR_FILENO, kNote, sizeof kNote - 1);
            (void)!write(STDERR_FILENO, artifact.data(), std::strlen(artifact.data()));
            (void)!write(STDERR_FILENO, "\n", 1);
        }
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void run(const Input& input, std::string_view prefix, std::uint64_t seed, std::uint64_t number)
{
    if (!prefix.empty()) {
        std::snprintf(artifact.data(), artifact.size(), "%.*s%llu-%llu", static_cast<int>(prefix.size()),
                      prefix.data(), static_cast<unsigned long long>(seed), static_cast<unsigned long long>(number));
    }
    current = &input;
    LLVMFuzzerTestOneInput(input.data(), input.size());
    current = nullptr;
}

Input read_file(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "standalone fuzzing: cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The files of each argument: the file itself, or the files of a folder, in
// the order of their names.
std::vector<Input> read_seeds(const std::vector<std::string>& arguments)
{
    std::vector<Input> seeds;
    for (const std::string& argument : arguments) {
        if (!std::filesystem::is_directory(argument)) {
            seeds.push_back(read_file(argument));
            continue;
        }
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(argument)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) seeds.push_back(read_file(file));
    }
    return seeds;
}

class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : random_(seed) {}

    // Bytes of one width of decimal text, or of any.
    std::uint8_t byte()
    {
        switch (below(5)) {
        case 0: return static_cast<std::uint8_t>(below(10));
        case 1: return static_cast<std::uint8_t>(10 + below(90));
        case 2: return static_cast<std::uint8_t>(100 + below(156));
        case 3: return kEdges[below(kEdges.size())];
        default: return static_cast<std::uint8_t>(below(256));
        }
    }

    Input random_input()
    {
        Input input(2 + below(below(2) == 0 ? 64 : 1024));
        const std::size_t width = below(4); // 3: each byte from any width
        for (auto& b : input) b = width == 3 ? byte() : one_width(width);
        return input;
    }

    Input changed(Input input)
    {
        for (std::size_t changes = 1 + below(4); changes > 0; --changes) change(input);
        if (input.size() > kMaxSize) input.resize(kMaxSize);
        return input;
    }

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

private:
    std::uint8_t one_width(std::size_t width)
    {
        constexpr std::array<std::uint8_t, 3> low{0, 10, 100};
        constexpr std::array<std::uint8_t, 3> count{10, 90, 156};
        return static_cast<std::uint8_t>(low[width] + below(count[width]));
    }

    void change(Input& input)
    {
        if (input.size() < 2) input.resize(2);
        const std::size_t size = input.size();
        switch (below(8)) {
        case 0: input[below(size)] = byte(); break;
        case 1: input[below(size)] = kEdges[below(kEdges.size())]; break;
        case 2: { // a run of bytes inserted
            const std::size_t at = below(size + 1);
            Input run(1 + below(48));
            for (auto& b : run) b = byte();
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
            break;
        }
        case 3: { // a run erased, the two alignment bytes kept
            if (size <= 2) break;
            const std::size_t at = 2 + below(size - 2);
            const std::size_t length = 1 + below(std::min<std::size_t>(48, size - at));
            input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                        input.begin() + static_cast<std::ptrdiff_t>(at + length));
            break;
        }
        case 4: { // a length within two bytes of a whole number of 16-byte steps
            const std::size_t length = std::max<std::size_t>(16 * below(64) + below(5), 2) - 2;
            const std::size_t old = size;
            input.resize(2 + length);
            for (std::size_t i = old; i < input.size(); ++i) input[i] = byte();
            break;
        }
        case 5: input[below(2)] = static_cast<std::uint8_t>(below(256)); break; // an alignment
        case 6: { // a run of one width
            const std::size_t at = 2 + below(size - 1);
            const std::size_t width = below(3);
            const std::size_t end = std::min(size, at + 1 + below(40));
            for (std::size_t i = at; i < end; ++i) input[i] = one_width(width);
            break;
        }
        default: { // a run copied within the input
            const std::size_t from = below(size);
            const std::size_t to = below(size);
            const std::size_t length = std::min(size - std::max(from, to), 1 + below(64));
            std::memmove(input.data() + to, input.data() + from, length);
            break;
        }
        }
    }

    std::mt19937_64 random_;
};

bool option(std::string_view argument, std::string_view name, std::string& value)
{
    if (argument.substr(0, name.size()) != name) return false;
    value = argument.substr(name.size());
    return true;
}

std::uint64_t number(const std::string& text, const char* name)
{
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') {
        std::fprintf(stderr, "standalone fuzzing: %s takes a number, not \"%s\"\n", name, text.c_str());
        std::exit(2);
    }
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    std::uint64_t seconds = 0;
    std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::string prefix;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string value;
        if (option(argv[i], "-max_total_time=", value)) {
            seconds = number(value, "-max_total_time");
        } else if (option(argv[i], "-seed=", value)) {
            seed = number(value, "-seed");
        } else if (option(argv[i], "-artifact_prefix=", value)) {
            prefix = value;
        } else if (argv[i][0] == '-') {
            std::fprintf(stderr, "standalone fuzzing: unknown option %s\n", argv[i]);
            return 2;
        } else {
            paths.emplace_back(argv[i]);
        }
    }
    for (const int signal_number : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) std::signal(signal_number, write_artifact);

    std::vector<Input> pool = read_seeds(paths);
    std::uint64_t runs = 0;
    for (const Input& input : pool) run(input, prefix, seed, runs++);
    if (seconds == 0) {
        std::printf("standalone fuzzing: %llu seeds run, no finding\n", static_cast<unsigned long long>(runs));
        return 0;
    }

    std::printf("standalone fuzzing: seed %llu, %zu seeds, %llu s\n", static_cast<unsigned long long>(seed),
                pool.size(), static_cast<unsigned long long>(seconds));
    std::fflush(stdout);
    Mutator mutator(seed);
    if (pool.empty()) pool.push_back(mutator.random_input());
    const auto start = std::chrono::steady_clock::now();
    const auto stop = start + std::chrono::seconds(seconds);
    std::uint64_t made = 0;
    while (made % 16 != 0 || std::chrono::steady_clock::now() < stop) {
        // One input in eight of random bytes; the rest changed from an input
        // of the pool, which every eighth of them joins in place of another,
        // so that changes build on changes.
        Input input = mutator.below(8) == 0 ? mutator.random_input() : mutator.changed(pool[mutator.below(pool.size())]);
        run(input, prefix, seed, runs++);
        if (mutator.below(8) == 0) {
            if (pool.size() < 256) {
                pool.push_back(std::move(input));
            } else {
                pool[mutator.below(pool.size())] = std::move(input);
            }
        }
        ++made;
    }
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("standalone fuzzing: %llu runs in %.0f s, no finding\n", static_cast<unsigned long long>(runs), elapsed);
    return 0;
}
