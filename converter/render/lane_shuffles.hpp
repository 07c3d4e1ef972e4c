// The byte shuffles of the renderers that work in 16-byte lanes (SSSE3, AVX2
// in each of its two lanes, NEON's decimal packing, VSX and the z13 vector
// facility): constant tables, formed at compile time.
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

// The renderers with a two-register byte permute (VSX, the z13 vector
// facility) hold the digits of a step's high nibbles in one register and
// those of its low nibbles in another, input byte b at position position(b)
// of both, and form each 16-byte output vector by one permute of the two and
// a select of its spaces: the permute's sources (0 to 31, the low nibbles'
// register second) and the spaces (0xFF), for the output bytes in order.
inline constexpr std::array<std::uint8_t, 16> kHexDigitRow{'0', '1', '2', '3', '4', '5', '6', '7',
                                                            '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

struct HexSelects {
    alignas(16) std::array<std::array<std::uint8_t, 16>, 3> sources;
    alignas(16) std::array<std::array<std::uint8_t, 16>, 3> spaces;
};

template <class Position>
constexpr HexSelects make_hex_selects(Position position)
{
    HexSelects selects{};
    for (std::size_t k = 0; k < 48; ++k) {
        const std::size_t byte = k / 3;
        const std::size_t part = k % 3; // high digit, low digit, space
        selects.sources[k / 16][k % 16] = static_cast<std::uint8_t>(part == 2 ? 0 : 16 * part + position(byte));
        selects.spaces[k / 16][k % 16] = part == 2 ? 0xFF : 0;
    }
    return selects;
}

// Their decimal digits come from q = b / 10 of each byte b, by 32-byte
// tables looked up by q: the hundreds digit '0' + q / 10, the tens digit
// '0' + q % 10, and '0' - 10 q, which added to b is the ones digit.
struct TenthsTables {
    std::array<std::uint8_t, 32> hundreds;
    std::array<std::uint8_t, 32> tens;
    std::array<std::uint8_t, 32> ones;
};

constexpr TenthsTables make_tenths_tables()
{
    TenthsTables tables{};
    for (std::size_t q = 0; q < 32; ++q) {
        tables.hundreds[q] = static_cast<std::uint8_t>('0' + q / 10);
        tables.tens[q] = static_cast<std::uint8_t>('0' + q % 10);
        tables.ones[q] = static_cast<std::uint8_t>('0' - 10 * q);
    }
    return tables;
}

inline constexpr TenthsTables kTenthsTables = make_tenths_tables();

// Then the digits of a pair of groups of four texts are merged into two
// registers, hundreds with tens and ones with spaces: text k of the pair's
// first or second group g at positions 2 r and 2 r + 1 of each, with
// r = position(g, k). A group is packed from the two by a permute: the
// sources of kGroupShuffles' shuffle for each code, for the first and for
// the second group of a pair, and the bytes its texts fill. 64 bytes a code,
// so that a code times 64 is where its row starts.
struct alignas(64) PairShuffle {
    std::array<std::array<std::uint8_t, 16>, 2> sources;
    std::uint8_t length;
};

using PairShuffles = std::array<PairShuffle, kGroupCodes>;

template <class Position>
constexpr PairShuffles make_pair_shuffles(Position position)
{
    PairShuffles shuffles{};
    for (std::size_t code = 0; code < kGroupCodes; ++code) {
        for (std::size_t g = 0; g < 2; ++g) {
            for (std::size_t j = 0; j < 16; ++j) {
                const std::uint8_t source = kGroupShuffles.masks[code][j];
                const std::size_t text = source / 4;
                const std::size_t at = source % 4; // hundreds, tens, ones, space
                // Past the texts any byte will do.
                shuffles[code].sources[g][j] =
                    source == 0x80 ? 0 : static_cast<std::uint8_t>(16 * (at / 2) + 2 * position(g, text) + at % 2);
            }
        }
        shuffles[code].length = kGroupShuffles.lengths[code];
    }
    return shuffles;
}

// The row of a code in a PairShuffles table, given the codes of a step's
// four groups, 16 bits each, and the bit the code starts at: its code times
// 64 bytes on. (A code is below 128: the bits a shift brings in from the
// field below it are zeros.)
inline const PairShuffle& pair_shuffle(const PairShuffles& shuffles, std::uint64_t codes, unsigned shift)
{
    const std::size_t offset = (codes << 6 >> shift) & 0x3FFFFF;
    return *reinterpret_cast<const PairShuffle*>(reinterpret_cast<const unsigned char*>(shuffles.data()) + offset);
}

} // namespace converter
