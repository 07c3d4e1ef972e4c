// The NEON renderer (ARMv8-A, where NEON is always there), 16 bytes a step;
// the bytes left over after the last whole step go to the scalar renderer.
//
// Hexadecimal: both digits of each byte by a 16-entry table lookup, stored
// interleaved with the spaces, 48 bytes of text a step.
//
// Decimal: the three digits of each byte by vector arithmetic, laid out as a
// 4-byte slot per byte, "htoS" (hundreds, tens, ones, space); a byte's text is
// the last 2, 3 or 4 bytes of its slot. Each group of 4 slots is packed by
// one table lookup, with the shuffle chosen by the 4 text lengths.
#include "block_render.hpp"

#include <arm_neon.h>

#include <array>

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

// The packing of one group of 4 slots: for each combination of 4 text
// lengths, which slot bytes go out in order, and how many.
struct GroupShuffle {
    std::array<std::uint8_t, 16> from; // slot byte of each output byte; the unused ones are 0
    std::uint8_t length;
};

// The key of a group: the length code (0 for 2 bytes of text, 1 for 3, 2 for
// 4) of the slot i of the group in bits 2i and 2i+1.
constexpr std::array<GroupShuffle, 256> make_group_shuffles()
{
    std::array<GroupShuffle, 256> table{};
    for (std::size_t key = 0; key < 256; ++key) {
        GroupShuffle& shuffle = table[key];
        std::size_t n = 0;
        for (std::size_t slot = 0; slot < 4; ++slot) {
            const std::size_t code = key >> (2 * slot) & 3;
            const std::size_t length = code == 3 ? 4 : code + 2; // code 3 never occurs
            for (std::size_t k = 4 - length; k < 4; ++k) shuffle.from[n++] = static_cast<std::uint8_t>(4 * slot + k);
        }
        shuffle.length = static_cast<std::uint8_t>(n);
    }
    return table;
}

constexpr std::array<GroupShuffle, 256> kGroupShuffles = make_group_shuffles();

// Packs one group of 4 slots to `out` (a 16-byte store) and yields the end of its texts.
inline std::uint8_t* pack_group(uint8x16_t slots, std::uint32_t key, std::uint8_t* out) noexcept
{
    const GroupShuffle& shuffle = kGroupShuffles[key];
    vst1q_u8(out, vqtbl1q_u8(slots, vld1q_u8(shuffle.from.data())));
    return out + shuffle.length;
}

inline uint8x16_t negated(uint8x16_t v) noexcept { return vreinterpretq_u8_s8(vnegq_s8(vreinterpretq_s8_u8(v))); }

std::size_t render_decimal(const std::uint8_t* bytes, std::size_t count, char* out) noexcept
{
    const uint8x16_t zero_digit = vdupq_n_u8('0');
    const uint8x16_t spaces = vdupq_n_u8(' ');
    const uint8x16_t ten = vdupq_n_u8(10);
    const uint8x16_t hundred = vdupq_n_u8(100);
    const uint8x16_t two_hundred = vdupq_n_u8(200);
    const uint8x16_t tenth = vdupq_n_u8(205); // b / 10 == b * 205 >> 11 for every byte b
    // Shifts that place each lane's length code at its bits in its group's key.
    constexpr std::array<std::int8_t, 16> key_shifts{0, 2, 4, 6, 0, 2, 4, 6, 0, 2, 4, 6, 0, 2, 4, 6};
    const int8x16_t key_shift = vld1q_s8(key_shifts.data());

    auto* next = reinterpret_cast<std::uint8_t*>(out);
    std::size_t i = 0;
    for (; i + kStep <= count; i += kStep) {
        const uint8x16_t in = vld1q_u8(bytes + i);
        // Comparisons give 0xFF (minus one) where true.
        const uint8x16_t at_least_10 = vcgeq_u8(in, ten);
        const uint8x16_t at_least_100 = vcgeq_u8(in, hundred);
        const uint8x16_t hundreds = negated(vaddq_u8(at_least_100, vcgeq_u8(in, two_hundred)));
        // The high bytes of the 16-bit products b * 205, shifted on by 3.
        const uint8x16_t tens_of = vshrq_n_u8(vuzp2q_u8(vreinterpretq_u8_u16(vmull_u8(vget_low_u8(in), vget_low_u8(tenth))),
                                                        vreinterpretq_u8_u16(vmull_high_u8(in, tenth))),
                                              3);
        const uint8x16_t ones = vmlsq_u8(in, tens_of, ten);
        const uint8x16_t tens = vmlsq_u8(tens_of, hundreds, ten);

        // The slots "htoS", for bytes 0-3, 4-7, 8-11 and 12-15.
        const uint8x16_t h = vaddq_u8(hundreds, zero_digit);
        const uint8x16_t t = vaddq_u8(tens, zero_digit);
        const uint8x16_t o = vaddq_u8(ones, zero_digit);
        const uint16x8_t ht_low = vreinterpretq_u16_u8(vzip1q_u8(h, t));
        const uint16x8_t ht_high = vreinterpretq_u16_u8(vzip2q_u8(h, t));
        const uint16x8_t os_low = vreinterpretq_u16_u8(vzip1q_u8(o, spaces));
        const uint16x8_t os_high = vreinterpretq_u16_u8(vzip2q_u8(o, spaces));

        // Length codes 0, 1, 2 (minus the sum of the comparisons), then
        // summed by pairs twice: the key of group g in byte g.
        const uint8x16_t codes = negated(vaddq_u8(at_least_10, at_least_100));
        const uint8x16_t placed = vshlq_u8(codes, key_shift);
        const uint8x16_t pairs = vpaddq_u8(placed, placed);
        const std::uint32_t keys = vgetq_lane_u32(vreinterpretq_u32_u8(vpaddq_u8(pairs, pairs)), 0);

        next = pack_group(vreinterpretq_u8_u16(vzip1q_u16(ht_low, os_low)), keys & 0xFF, next);
        next = pack_group(vreinterpretq_u8_u16(vzip2q_u16(ht_low, os_low)), keys >> 8 & 0xFF, next);
        next = pack_group(vreinterpretq_u8_u16(vzip1q_u16(ht_high, os_high)), keys >> 16 & 0xFF, next);
        next = pack_group(vreinterpretq_u8_u16(vzip2q_u16(ht_high, os_high)), keys >> 24, next);
    }
    const std::size_t done = static_cast<std::size_t>(next - reinterpret_cast<std::uint8_t*>(out));
    return done + kScalarRenderer.decimal(bytes + i, count - i, out + done);
}

} // namespace

const BlockRenderer kNeonRenderer{"neon", render_decimal, render_hexadecimal};

} // namespace converter
