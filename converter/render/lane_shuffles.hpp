// The byte shuffles of the renderers that work in 16-byte lanes (SSSE3, AVX2
// in each of its two lanes, and NEON's decimal packing): constant tables,
// formed at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace converter {

// Hexadecimal: 16 bytes become 48 output bytes. The digit pairs of bytes
// 0-7 and 8-15 sit in two registers (32 digits); each of the three output
// vectors draws from one register (the middle one from both, aligned so that
// it starts at digit 11) and gets its spaces from a constant.
struct HexLayout {
    alignas(16) std::array<std::array<std::uint8_t, 16>, 3> shuffles;
    alignas(16) std::array<std::array<std::uint8_t, 16>, 3> spaces;
};

constexpr HexLayout make_hex_layout()
{
    constexpr std::array<std::size_t, 3> first_digit{0, 11, 16}; // of the register each output draws from
    HexLayout layout{};
    for (std::size_t k = 0; k < 48; ++k) {
        const std::size_t vector = k / 16;
        const std::size_t lane = k % 16;
        const std::size_t byte = k / 3;
        const std::size_t part = k % 3; // high digit, low digit, space
        if (part == 2) {
            layout.shuffles[vector][lane] = 0x80;
            layout.spaces[vector][lane] = ' ';
        } else {
            layout.shuffles[vector][lane] = static_cast<std::uint8_t>(2 * byte + part - first_digit[vector]);
        }
    }
    return layout;
}

inline constexpr HexLayout kHexLayout = make_hex_layout();

// Decimal: how to pack four value texts, each held in four bytes as "HTO "
// (hundreds, tens, ones, space), into the 8 to 16 bytes they fill without
// their leading zeros. A renderer picks the shuffle by the lengths of the four
// texts, so one shuffle and one store write four texts.
//
// A group's code: c0 + 3 c1 + 9 c2 + 27 c3, where ck is how many digits
// past the first the k-th text has (0, 1 or 2).
inline constexpr std::size_t kGroupCodes = 81;

struct GroupShuffles {
    // Source byte of each output byte; 0x80 yields a zero, past the texts.
    alignas(16) std::array<std::array<std::uint8_t, 16>, kGroupCodes> masks;
    std::array<std::uint8_t, kGroupCodes> lengths; // bytes the four texts fill
};

constexpr GroupShuffles make_group_shuffles()
{
    GroupShuffles shuffles{};
    for (std::size_t code = 0; code < kGroupCodes; ++code) {
        auto& mask = shuffles.masks[code];
        mask.fill(0x80);
        std::size_t length = 0;
        std::size_t rest = code;
        for (std::size_t text = 0; text < 4; ++text, rest /= 3) {
            const std::size_t text_length = rest % 3 + 2; // digits and the space
            for (std::size_t at = 4 - text_length; at < 4; ++at) {
                mask[length++] = static_cast<std::uint8_t>(4 * text + at);
            }
        }
        shuffles.lengths[code] = static_cast<std::uint8_t>(length);
    }
    return shuffles;
}

inline constexpr GroupShuffles kGroupShuffles = make_group_shuffles();

} // namespace converter
