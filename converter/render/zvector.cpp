// The renderer of the z13 vector facility (IBM Z), 16 bytes a step, by the
// loops of permute_loops.hpp. Debian's s390x starts at z196, which has no
// vector registers: this file alone is compiled for z13 (with g++; see
// CMakeLists.txt), and the chooser takes it where the kernel reports the
// vector facility. Hexadecimal: both digits of each byte by a 16-entry
// table permute, laid out with the spaces by three permutes and three
// selects. Decimal: the digits by a multiply and 32-byte table permutes,
// merged into texts "HTO " and packed four at a time by the shuffles
// kGroupShuffles holds for their lengths. The processor is big-endian:
// vperm numbers the bytes of a register as they lie in memory.
#include "block_render.hpp"
#include "lane_shuffles.hpp"
#include "permute_loops.hpp"

#include <vecintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace converter {
namespace {

using Bytes = __vector unsigned char;
using Row = std::array<std::uint8_t, 16>;

// The vector operations of permute_loops.hpp.
struct Vector {
    using Bytes = converter::Bytes;

    static Bytes load(const void* at) noexcept { return vec_xl(0, static_cast<const unsigned char*>(at)); }
    static void store(char* at, Bytes bytes) noexcept { vec_xst(bytes, 0, reinterpret_cast<unsigned char*>(at)); }
    static Bytes splat(unsigned char byte) noexcept { return vec_splats(byte); }
    static Bytes permute(Bytes x, Bytes y, Bytes s) noexcept { return vec_perm(x, y, s); }
    static Bytes select(Bytes x, Bytes y, Bytes mask) noexcept { return vec_sel(x, y, mask); }
    static Bytes high_nibbles(Bytes bytes) noexcept { return bytes >> 4; }
};

constexpr auto& load = Vector::load;
constexpr auto& store = Vector::store;
constexpr auto& splat = Vector::splat;

// Input byte b of a step is at register position b.
constexpr std::size_t position_of(std::size_t byte) { return byte; }

alignas(16) constexpr Row kHexDigits = kHexDigitRow;
constexpr HexSelects kHexSelects = make_hex_selects(position_of);

// Decimal. Each code is the sum of a group's counts of digits past the
// first, weighted 1, 3, 9, 27: compares give minus each count, bytes 0, 255
// or 254, which times 256 - w is w times the count, modulo 256.
constexpr Row make_minus_weights()
{
    Row weights{};
    for (std::size_t i = 0; i < 16; ++i) {
        weights[i] = static_cast<std::uint8_t>(256 - (i % 4 == 0 ? 1 : i % 4 == 1 ? 3 : i % 4 == 2 ? 9 : 27));
    }
    return weights;
}

// Text k of group g is at register position 4 g + k of the digit
// registers; a merge of the left (groups 0, 1) or right halves (groups 2,
// 3) puts position r of its half at 2 r and 2 r + 1.
constexpr std::size_t position_in_pair(std::size_t g, std::size_t k) { return 4 * g + k; }

alignas(16) constexpr Row kMinusWeights = make_minus_weights();
constexpr PairShuffles kPairShuffles = make_pair_shuffles(position_in_pair);

// The texts of a step, merged, and the codes of its groups.
struct Texts {
    Bytes hundreds_tens01, hundreds_tens23; // of groups 0, 1 and of groups 2, 3
    Bytes ones_spaces01, ones_spaces23;
    std::uint64_t codes;
};

// The stages of the decimal step (permute_loops.hpp), with their constants.
struct DecimalStages {
    Bytes zero = splat(0);
    Bytes nine = splat(9);
    Bytes ninety_nine = splat(99);
    Bytes tenth = splat(205); // b / 10 == b * 205 >> 11 for every byte b
    Bytes spaces = splat(' ');
    Bytes minus_weights = load(kMinusWeights.data());
    Bytes hundreds[2]{load(kTenthsTables.hundreds.data()), load(kTenthsTables.hundreds.data() + 16)};
    Bytes tens[2]{load(kTenthsTables.tens.data()), load(kTenthsTables.tens.data() + 16)};
    Bytes ones[2]{load(kTenthsTables.ones.data()), load(kTenthsTables.ones.data() + 16)};

    // The codes of the four groups of the step at `at`, in its words, then
    // in the halfwords of its first doubleword: group g in bits 48 - 16 g to
    // 63 - 16 g.
    [[gnu::always_inline]] std::uint64_t codes(const std::uint8_t* at) const noexcept
    {
        const Bytes in = load(at);
        // Compares yield 0xFF, minus one, where true.
        const auto from10 = reinterpret_cast<Bytes>(vec_cmpgt(in, nine));
        const auto from100 = reinterpret_cast<Bytes>(vec_cmpgt(in, ninety_nine));
        const auto words = vec_sum4((from10 + from100) * minus_weights, zero);
        return vec_extract(reinterpret_cast<__vector unsigned long long>(vec_pack(words, words)), 0);
    }

    // The texts of the step at `at`, with its codes. q = b / 10 is the high
    // byte of b * 205 (vec_mulh), shifted on by 3.
    [[gnu::always_inline]] Texts texts(const std::uint8_t* at, std::uint64_t codes) const noexcept
    {
        const Bytes in = load(at);
        const Bytes tenths = vec_mulh(in, tenth) >> 3;
        const Bytes h = vec_perm(hundreds[0], hundreds[1], tenths);
        const Bytes t = vec_perm(tens[0], tens[1], tenths);
        const Bytes o = in + vec_perm(ones[0], ones[1], tenths);
        return {vec_mergeh(h, t), vec_mergel(h, t), vec_mergeh(o, spaces), vec_mergel(o, spaces), codes};
    }

    // Writes the four groups of a step, each by the shuffle for its code
    // (one 16-byte store), and yields the end of their texts.
    [[gnu::always_inline]] static char* emit(const Texts& texts, char* next) noexcept
    {
        for (std::size_t g = 0; g < 4; ++g) {
            const PairShuffle& shuffle = pair_shuffle(kPairShuffles, texts.codes, static_cast<unsigned>(48 - 16 * g));
            const Bytes first = g < 2 ? texts.hundreds_tens01 : texts.hundreds_tens23;
            const Bytes second = g < 2 ? texts.ones_spaces01 : texts.ones_spaces23;
            store(next, vec_perm(first, second, load(shuffle.sources[g % 2].data())));
            next += shuffle.length;
        }
        return next;
    }
};

} // namespace

constinit const BlockRenderer kZvectorRenderer{"zvector", render_decimal_in_stages<DecimalStages>,
                                               render_hexadecimal_by_permutes<Vector, kHexDigits, kHexSelects>};

} // namespace converter
