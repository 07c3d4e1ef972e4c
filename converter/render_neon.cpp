// The NEON renderer (ARMv8-A, where NEON is always there). Hexadecimal: 16
// bytes a step, both digits of each byte by a 16-entry table lookup, stored
// interleaved with the spaces, 48 bytes of text; the bytes left over after the
// last whole step go to the scalar renderer. Decimal: the scalar renderer.
#include "block_render.hpp"

#include <arm_neon.h>

namespace converter {
namespace {

constexpr std::size_t kStep = 16;

std::size_t render_hexadecimal(const std::uint8_t* bytes, std::size_t count, char* out) noexcept
{
    const uint8x16_t digits = vld1q_u8(reinterpret_cast<const std::uint8_t*>("0123456789ABCDEF"));
    const uint8x16_t low_nibble = vdupq_n_u8(0x0F);
    uint8x16x3_t texts;
    texts.val[2] = vdupq_n_u8(' ');
    auto* next = reinterpret_cast<std::uint8_t*>(out);
    std::size_t i = 0;
    for (; i + kStep <= count; i += kStep) {
        const uint8x16_t in = vld1q_u8(bytes + i);
        texts.val[0] = vqtbl1q_u8(digits, vshrq_n_u8(in, 4));
        texts.val[1] = vqtbl1q_u8(digits, vandq_u8(in, low_nibble));
        vst3q_u8(next, texts);
        next += 3 * kStep;
    }
    const std::size_t done = static_cast<std::size_t>(next - reinterpret_cast<std::uint8_t*>(out));
    return done + kScalarRenderer.hexadecimal(bytes + i, count - i, out + done);
}

// Decimal texts are 2 to 4 bytes long; packing them from vectors (4-byte
// slots, one table shuffle per 4 bytes) ran at a third of the scalar
// renderer's speed under emulation, so the scalar one writes them here too.
std::size_t render_decimal(const std::uint8_t* bytes, std::size_t count, char* out) noexcept
{
    return kScalarRenderer.decimal(bytes, count, out);
}

} // namespace

constinit const BlockRenderer kNeonRenderer{"neon", render_decimal, render_hexadecimal};

} // namespace converter
