// The NEON renderer of 32-bit ARM (ARMv7-A), 16 bytes a step; the bytes left
// over after the last whole step go to the scalar renderer. Not every ARMv7
// processor has NEON: this file alone is compiled for it, and the chooser
// takes it only where the kernel reports NEON.
//
// AArch32 NEON looks up tables of one to four D registers, eight bytes at a
// time, and has no pairwise add or unzip of whole Q registers; otherwise this
// is the ARM64 renderer. Hexadecimal: both digits of each byte by a 16-entry
// table lookup, stored interleaved with the spaces, 48 bytes of text.
// Decimal: the digits by compares and a multiply in 8-bit lanes, laid out as
// four texts "HTO " per vector and packed four at a time by the shuffle
// kGroupShuffles holds for their lengths (two 8-byte lookups, one 16-byte
// store).
#include "block_render.hpp"
#include "lane_shuffles.hpp"

#include <arm_neon.h>

namespace converter {
namespace {

constexpr std::size_t kStep = 16;

// The bytes of a Q register as the two-register table of a lookup.
uint8x8x2_t as_table(uint8x16_t bytes) noexcept { return {{vget_low_u8(bytes), vget_high_u8(bytes)}}; }

// Each of the 16 indices looked up in a 16-byte table; an index past it yields 0.
uint8x16_t look_up(uint8x8x2_t table, uint8x16_t indices) noexcept
{
    return vcombine_u8(vtbl2_u8(table, vget_low_u8(indices)), vtbl2_u8(table, vget_high_u8(indices)));
}

std::size_t render_hexadecimal(const std::uint8_t* bytes, std::size_t count, char* out) noexcept
{
    const uint8x8x2_t digits = as_table(vld1q_u8(reinterpret_cast<const std::uint8_t*>("0123456789ABCDEF")));
    const uint8x16_t low_nibble = vdupq_n_u8(0x0F);
    uint8x16x3_t texts;
    texts.val[2] = vdupq_n_u8(' ');
    auto* next = reinterpret_cast<std::uint8_t*>(out);
    std::size_t i = 0;
    for (; i + kStep <= count; i += kStep) {
        const uint8x16_t in = vld1q_u8(bytes + i);
        texts.val[0] = look_up(digits, vshrq_n_u8(in, 4));
        texts.val[1] = look_up(digits, vandq_u8(in, low_nibble));
        vst3q_u8(next, texts);
        next += 3 * kStep;
    }
    const std::size_t done = static_cast<std::size_t>(next - reinterpret_cast<std::uint8_t*>(out));
    return done + kScalarRenderer.hexadecimal(bytes + i, count - i, out + done);
}

// Writes one group of four texts "HTO " by the shuffle for its code (one
// 16-byte store) and yields the end of its texts.
char* emit_group(char* next, uint8x16_t texts, std::uint32_t code) noexcept
{
    const uint8x16_t packed = look_up(as_table(texts), vld1q_u8(kGroupShuffles.masks[code].data()));
    vst1q_u8(reinterpret_cast<std::uint8_t*>(next), packed);
    return next + kGroupShuffles.lengths[code];
}

std::size_t render_decimal(const std::uint8_t* bytes, std::size_t count, char* out) noexcept
{
    const uint8x16_t ten = vdupq_n_u8(10);
    const uint8x16_t hundred = vdupq_n_u8(100);
    const uint8x16_t two_hundred = vdupq_n_u8(200);
    const uint8x8_t tenth = vdup_n_u8(205); // b / 10 == b * 205 >> 11 for every byte b
    const uint8x16_t zero_digit = vdupq_n_u8('0');
    const uint8x16_t spaces = vdupq_n_u8(' ');
    // Minus the weights 1, 3, 9, 27 of the four texts of a group in its code.
    const uint8x16_t minus_weights = vreinterpretq_u8_u32(vdupq_n_u32(0xE5F7FDFF));

    char* next = out;
    const std::uint8_t* at = bytes;
    const std::uint8_t* const end = bytes + count / kStep * kStep;
    for (; at != end; at += kStep) {
        const uint8x16_t in = vld1q_u8(at);
        // Compares yield 0xFF, minus one, where true.
        const uint8x16_t from100 = vcgeq_u8(in, hundred);
        const uint8x16_t minus_hundreds = vaddq_u8(from100, vcgeq_u8(in, two_hundred));
        const uint8x16_t minus_extra = vaddq_u8(from100, vcgeq_u8(in, ten)); // digits past the first
        // The tenth b / 10: the high bytes of the 16-bit products b * 205, shifted on by 3.
        const uint8x8_t high_low = vshrn_n_u16(vmull_u8(vget_low_u8(in), tenth), 8);
        const uint8x8_t high_high = vshrn_n_u16(vmull_u8(vget_high_u8(in), tenth), 8);
        const uint8x16_t tenths = vshrq_n_u8(vcombine_u8(high_low, high_high), 3);
        // The digits, in 8-bit lanes where a wrap past 255 is harmless.
        const uint8x16_t h = vsubq_u8(zero_digit, minus_hundreds);
        const uint8x16_t t = vmlaq_u8(vaddq_u8(tenths, zero_digit), minus_hundreds, ten);
        const uint8x16_t o = vmlsq_u8(vaddq_u8(in, zero_digit), tenths, ten);

        // The code of group g, the sum of its weighted digit counts, in byte g.
        const uint8x16_t weighted = vmulq_u8(minus_extra, minus_weights);
        const uint8x8_t pairs = vpadd_u8(vget_low_u8(weighted), vget_high_u8(weighted));
        const std::uint32_t codes = vget_lane_u32(vreinterpret_u32_u8(vpadd_u8(pairs, pairs)), 0);

        // "HTO " for bytes 0-3, 4-7, 8-11 and 12-15.
        const uint8x16x2_t ht = vzipq_u8(h, t);
        const uint8x16x2_t os = vzipq_u8(o, spaces);
        const uint16x8x2_t low = vzipq_u16(vreinterpretq_u16_u8(ht.val[0]), vreinterpretq_u16_u8(os.val[0]));
        const uint16x8x2_t high = vzipq_u16(vreinterpretq_u16_u8(ht.val[1]), vreinterpretq_u16_u8(os.val[1]));
        next = emit_group(next, vreinterpretq_u8_u16(low.val[0]), codes & 0xFF);
        next = emit_group(next, vreinterpretq_u8_u16(low.val[1]), codes >> 8 & 0xFF);
        next = emit_group(next, vreinterpretq_u8_u16(high.val[0]), codes >> 16 & 0xFF);
        next = emit_group(next, vreinterpretq_u8_u16(high.val[1]), codes >> 24);
    }
    const auto done = static_cast<std::size_t>(at - bytes);
    return static_cast<std::size_t>(next - out) + kScalarRenderer.decimal(at, count - done, next);
}

} // namespace

constinit const BlockRenderer kNeon32Renderer{"neon32", render_decimal, render_hexadecimal};

} // namespace converter
