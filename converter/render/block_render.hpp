// The value texts of a whole block of bytes at once. One renderer per
// instruction set, each in a file of its own compiled for that set alone; the
// scalar one runs everywhere and is the reference for the others. The
// programs use the one chosen_renderer() picks for the processor, once.
#pragma once

#include "value_text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace converter {

// A renderer may write this many bytes past the end of the texts it yields,
// so that its last step can store a whole vector.
inline constexpr std::size_t kRenderSlack = 64;

// Room for the value texts of `count` bytes.
constexpr std::size_t rendered_capacity(std::size_t count) { return count * kLongestValueText + kRenderSlack; }

// Writes the value texts of bytes[0, count) to `out`, which has room for
// rendered_capacity(count) bytes, and yields how many bytes they fill.
using RenderBlock = std::size_t (*)(const std::uint8_t* bytes, std::size_t count, char* out) noexcept;

struct BlockRenderer {
    std::string_view name; // "scalar", "ssse3", "avx2", "avx512", "neon", "neon32", "vsx", "zvector"
    RenderBlock decimal;
    RenderBlock hexadecimal;

    RenderBlock operator()(Base base) const { return base == Base::decimal ? decimal : hexadecimal; }
};

// The renderers of each instruction set; each file defines its own.
extern const BlockRenderer kScalarRenderer;
#if defined(__x86_64__)
extern const BlockRenderer kSsse3Renderer;
extern const BlockRenderer kAvx2Renderer;
extern const BlockRenderer kAvx512Renderer; // AVX-512 BW, VBMI and VBMI2
#endif
#if defined(__aarch64__)
extern const BlockRenderer kNeonRenderer;
#endif
#if defined(__arm__)
extern const BlockRenderer kNeon32Renderer; // ARMv7-A NEON
#endif
#if defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
extern const BlockRenderer kVsxRenderer; // POWER8 VSX
#endif
#if defined(__s390x__)
// The z13 vector facility; only a g++ build has it, since clang 14 compiles
// its hexadecimal loop into wrong constant stores.
extern const BlockRenderer kZvectorRenderer;
#endif

// What the chooser asks of the processor, one bit per need of a vector
// renderer. On x86-64, for AVX2 and AVX-512, also that the operating system
// saves the wide registers; on 32-bit ARM and IBM Z, NEON and the vector
// facility as the kernel reports them (which it does only where it saves
// their registers). Elsewhere every bit stays false: an ARMv8-A processor
// always has NEON, a little-endian POWER one VSX.
struct ProcessorFeatures {
    bool ssse3 = false;
    bool avx2 = false;
    bool avx512bw = false;
    bool avx512vbmi = false;
    bool avx512vbmi2 = false;
    bool popcnt = false;
    bool neon = false; // 32-bit ARM
    bool vx = false;   // IBM Z: the vector facility of z13 and later
};

// The features of the processor this runs on, asked of it.
ProcessorFeatures this_processor() noexcept;

// Renderers, the scalar one first and the fastest last.
struct RendererList {
    std::array<const BlockRenderer*, 4> list{};
    std::size_t count = 0;

    std::span<const BlockRenderer* const> view() const& { return {list.data(), count}; }
    // A view of a list about to go would point at nothing.
    std::span<const BlockRenderer* const> view() const&& = delete;
};

// Every renderer a processor with `features` can run: the whole rule of the
// chooser, apart from the asking.
RendererList renderers_for(const ProcessorFeatures& features) noexcept;

// Every renderer this processor can run, the scalar one first and the fastest
// last: renderers_for(this_processor()), asked once.
std::span<const BlockRenderer* const> supported_renderers() noexcept;

// The fastest renderer this processor can run, asked of it once.
const BlockRenderer& chosen_renderer() noexcept;

} // namespace converter
