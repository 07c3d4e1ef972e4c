// Every block renderer this processor can run, against the scalar one, on
// bytes, lengths and alignments the fuzzer chooses.
//
// Input: the first byte shifts the output from a 64-byte boundary, the second
// the input; the rest are the bytes to render. Each renderer writes into a
// buffer of the room rendered_capacity() promises and kGuardTail bytes more,
// filled beforehand with a guard byte: the texts must equal the scalar
// renderer's, the length yielded must be theirs, and nothing before the output
// or more than kRenderSlack bytes past its texts may change. AddressSanitizer
// stops any write further on, where the compiler instruments the renderer's
// stores (GCC leaves 32-bit ARM's NEON stores alone: the guard bytes past the
// room are what find a store past it there), and any read past the input.
// Where AddressSanitizer is not (POWER and IBM Z under qemu, where it cannot
// map its shadow memory), the input ends where a page that cannot be read
// begins, so that a read past it faults; its alignment then follows from its
// length, and the second byte is not used.
#include "converter/render/block_render.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

using namespace converter;

constexpr char kGuard = '\xA5'; // never part of a value text
constexpr std::size_t kGuardTail = 64;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The bytes to render, with nothing readable past them.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t count, std::size_t shift)
    {
        if constexpr (kAddressSanitizer) {
            heap_ = std::make_unique<std::uint8_t[]>(shift + count);
            bytes_ = heap_.get() + shift;
        } else {
            const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
            size_ = (count + page - 1) / page * page + page;
            void* const pages = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (pages == MAP_FAILED || mprotect(static_cast<char*>(pages) + size_ - page, page, PROT_NONE) != 0) {
                std::perror("fuzz_renderers: the input's pages");
                std::abort();
            }
            pages_ = static_cast<std::uint8_t*>(pages);
            bytes_ = pages_ + size_ - page - count;
        }
        std::memcpy(bytes_, data, count);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input()
    {
        if (pages_ != nullptr) munmap(pages_, size_);
    }

    const std::uint8_t* bytes() const { return bytes_; }

private:
    std::unique_ptr<std::uint8_t[]> heap_;
    std::uint8_t* pages_ = nullptr;
    std::size_t size_ = 0;
    std::uint8_t* bytes_ = nullptr;
};

[[noreturn]] void fail(std::string_view renderer, Base base, std::size_t count, std::size_t in_shift,
                       std::size_t out_shift, const char* what, std::size_t at)
{
    std::fprintf(stderr, "%.*s %s renderer, %zu bytes, input shifted by %zu, output by %zu: %s (at %zu)\n",
                 static_cast<int>(renderer.size()), renderer.data(),
                 base == Base::decimal ? "decimal" : "hexadecimal", count, in_shift, out_shift, what, at);
    std::abort();
}

} // namespace

// Says which renderers a run compares, so that a run on an emulated
// processor shows that its vector renderer is among them.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    std::fprintf(stderr, "fuzz_renderers: each of");
    for (const BlockRenderer* renderer : supported_renderers()) {
        std::fprintf(stderr, " %.*s", static_cast<int>(renderer->name.size()), renderer->name.data());
    }
    std::fprintf(stderr, " against the scalar renderer\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const std::size_t out_shift = data[0] % 64;
    const std::size_t in_shift = data[1] % 64;
    const std::size_t count = size - 2;

    // The bytes at the chosen alignment, with nothing readable past them.
    const Input input(data + 2, count, in_shift);
    const std::uint8_t* bytes = input.bytes();

    const std::size_t room = out_shift + rendered_capacity(count) + kGuardTail;
    const auto expected = std::make_unique<char[]>(rendered_capacity(count));
    const auto out = std::make_unique<char[]>(room);

    for (const Base base : {Base::decimal, Base::hexadecimal}) {
        const std::size_t length = kScalarRenderer(base)(bytes, count, expected.get());
        for (const BlockRenderer* renderer : supported_renderers()) {
            std::memset(out.get(), kGuard, room);
            const std::size_t got = (*renderer)(base)(bytes, count, out.get() + out_shift);
            const auto report = [&](const char* what, std::size_t at) {
                fail(renderer->name, base, count, in_shift, out_shift, what, at);
            };
            if (got != length) report("yielded another length than the scalar renderer", got);
            if (const char* texts = out.get() + out_shift; std::memcmp(texts, expected.get(), length) != 0) {
                std::size_t at = 0;
                while (texts[at] == expected[at]) ++at;
                report("texts differ from the scalar renderer's", at);
            }
            for (std::size_t i = 0; i < out_shift; ++i) {
                if (out[i] != kGuard) report("wrote before its output", i);
            }
            for (std::size_t i = out_shift + length + kRenderSlack; i < room; ++i) {
                if (out[i] != kGuard) report("wrote past its texts and their slack", i - out_shift);
            }
        }
    }
    return 0;
}
