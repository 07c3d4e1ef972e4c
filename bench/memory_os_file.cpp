// The os_file.hpp functions over memory: see memory_os_file.hpp.
#include "memory_os_file.hpp"

#include "converter/os_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace bench {

// The one state behind all the calls below. Opening a file resets its position or count but leaves
// `input` as the caller set it.
MemoryFiles memory_files;

namespace {

constexpr converter::os::NativeFile kInput = 0;
constexpr converter::os::NativeFile kOutput = 1;

// Where written bytes land; reused, so memory stays flat.
unsigned char sink[256 * 1024];

} // namespace
} // namespace bench

namespace converter::os {

// Path and direction must both match: "in" opened for writing gives ENOENT. Each successful open
// starts from zero, so runs can be repeated over the same input.
Error open(const OpenRequest& request, std::span<const NativeFile> /*held*/, NativeFile* file) noexcept
{
    const std::string_view path = request.path;
    if (path == "in" && !request.for_writing) {
        bench::memory_files.read_position = 0;
        *file = bench::kInput;
        return 0;
    }
    if (path == "out" && request.for_writing) {
        bench::memory_files.written = 0;
        *file = bench::kOutput;
        return 0;
    }
    return ENOENT;
}

Error read(NativeFile file, void* buffer, std::size_t size, std::size_t* got) noexcept
{
    if (file != bench::kInput) return EBADF;
    auto& files = bench::memory_files;
    // read_position grows by no more than what is left, so the subtraction cannot wrap unless
    // `input` is shortened between reads. At the end it yields 0 bytes and still succeeds.
    const std::size_t n = std::min(size, files.input.size() - files.read_position);
    std::memcpy(buffer, files.input.data() + files.read_position, n);
    files.read_position += n;
    *got = n;
    return 0;
}

Error write(NativeFile file, const void* buffer, std::size_t size) noexcept
{
    if (file != bench::kOutput) return EBADF;
    const auto* from = static_cast<const unsigned char*>(buffer);
    bench::memory_files.written += size;
    // Each piece lands at the start of the sink: 600 KiB goes as 256, 256 and 88.
    while (size > 0) {
        const std::size_t n = std::min(size, sizeof bench::sink);
        std::memcpy(bench::sink, from, n);
        from += n;
        size -= n;
    }
    return 0;
}

// Nothing to release, and `written` stays readable after the run.
void close(NativeFile /*file*/) noexcept {}

void prepare_process() noexcept {}

} // namespace converter::os
