// The shuffles that pack four decimal value texts, each held in four bytes
// as "HTO " (hundreds, tens, ones, space), into the 8 to 16 bytes they fill
// without their leading zeros. The SSSE3 and AVX2 renderers pick one by the
// lengths of the four texts, so one shuffle and one store write four texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace converter {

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
