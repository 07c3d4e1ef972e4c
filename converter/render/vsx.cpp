// The VSX renderer of little-endian POWER, 16 bytes a step, by the loops of
// permute_loops.hpp. POWER8, which Debian's ppc64el requires, has VSX: the
// baseline flags compile this file and the chooser has nothing to ask.
// Hexadecimal: both digits of each byte by a 16-entry table permute, laid
// out with the spaces by three permutes and three selects. Decimal: the
// digits by a multiply and 32-byte table permutes, merged into texts "HTO "
// and packed four at a time by the shuffles kGroupShuffles holds for their
// lengths.
//
// The vectors stay in the byte order lxvd2x and stxvd2x give on
// little-endian, and every permute is vperm as the processor does it. The
// element-order intrinsics would swap the doublewords after each load and
// before each store and complement each selector loaded, which costs POWER8
// as much as the work itself; the selectors are put in the processor's order
// once, at compile time, instead.
#include "block_render.hpp"
#include "lane_shuffles.hpp"
#include "permute_loops.hpp"

#include <altivec.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "the VSX renderer is for little-endian POWER");

namespace converter {
namespace {

using Bytes = __vector unsigned char;
using Row = std::array<std::uint8_t, 16>;
typedef unsigned long long AnyDoubleword __attribute__((may_alias));

// The vector operations of permute_loops.hpp, register bytes numbered from
// the left as vperm numbers them.
struct Vector {
    using Bytes = converter::Bytes;

    // Register byte i holds at[i ^ 7]: lxvd2x loads each doubleword in
    // little-endian order.
    static Bytes load(const void* at) noexcept
    {
        return reinterpret_cast<Bytes>(vec_xl_be(0, static_cast<const AnyDoubleword*>(at)));
    }

    // Writes register byte j ^ 7 to at[j] (stxvd2x), the inverse of load().
    static void store(char* at, Bytes bytes) noexcept
    {
        vec_xst_be(reinterpret_cast<__vector unsigned long long>(bytes), 0, reinterpret_cast<AnyDoubleword*>(at));
    }

    static Bytes splat(unsigned char byte) noexcept { return vec_splats(byte); }

    // vperm itself. (On little-endian vec_perm numbers from the right, which
    // it does by swapping x and y and complementing s; a selector
    // complemented already leaves vperm alone.)
    static Bytes permute(Bytes x, Bytes y, Bytes s) noexcept { return vec_perm(y, x, vec_nor(s, s)); }

    static Bytes select(Bytes x, Bytes y, Bytes mask) noexcept { return vec_sel(x, y, mask); }

    static Bytes high_nibbles(Bytes bytes) noexcept { return vec_sr(bytes, vec_splats(static_cast<unsigned char>(4))); }
};

constexpr auto& load = Vector::load;
constexpr auto& store = Vector::store;
constexpr auto& splat = Vector::splat;
constexpr auto& permute = Vector::permute;

// Bytes 0 to 7 (or 8 to 15) of x and y, numbered from the left, in turn:
// vmrghb (vmrglb). On little-endian vec_mergel is vmrghb with x and y
// swapped, vec_mergeh vmrglb.
Bytes merge_left(Bytes x, Bytes y) noexcept { return vec_mergel(y, x); }
Bytes merge_right(Bytes x, Bytes y) noexcept { return vec_mergeh(y, x); }

// A row as load() must find it in memory to give a register whose bytes,
// numbered from the left, are `row`. The selectors of permutes whose result
// is stored at once need no such reordering: load() and store() reorder
// alike, so byte j of such a row in memory says where the j-th byte stored
// comes from.
constexpr Row in_load_order(const Row& row)
{
    Row memory{};
    for (std::size_t j = 0; j < 16; ++j) memory[j] = row[j ^ 7];
    return memory;
}

// Both halves of a 32-byte table, for a permute's two registers.
constexpr std::array<Row, 2> in_load_order(const std::array<std::uint8_t, 32>& table)
{
    std::array<Row, 2> rows{};
    for (std::size_t i = 0; i < 32; ++i) rows[i / 16][i % 16] = table[i];
    return {in_load_order(rows[0]), in_load_order(rows[1])};
}

// Input byte b of a step is at register position b ^ 7.
constexpr std::size_t position_of(std::size_t byte) { return byte ^ 7; }

alignas(16) constexpr Row kHexDigits = in_load_order(kHexDigitRow);
constexpr HexSelects kHexSelects = make_hex_selects(position_of);

// Decimal. q = b / 10 is the high byte of b * 205, shifted on by 3; vmuleub
// multiplies the bytes at even positions from the left, vmuloub those at odd
// ones, and each product's high byte comes first.
constexpr Row make_tenths_selector()
{
    Row row{};
    for (std::size_t i = 0; i < 16; ++i) row[i] = static_cast<std::uint8_t>(i % 2 == 0 ? i : 16 + i - 1);
    return in_load_order(row);
}

// The weights 1, 3, 9, 27 of the four texts of a group in its code, in
// memory order, as the input is.
constexpr Row make_weights()
{
    Row weights{};
    for (std::size_t i = 0; i < 16; ++i) weights[i] = static_cast<std::uint8_t>(i % 4 == 0 ? 1 : i % 4 == 1 ? 3 : i % 4 == 2 ? 9 : 27);
    return weights;
}

// Text k of group g is at register position (4 g + k) ^ 7 of the digit
// registers; a merge of the left (groups 0, 1) or right halves (groups 2,
// 3) puts position r of its half at 2 r and 2 r + 1: 7 - k for groups 0
// and 2, 3 - k for groups 1 and 3.
constexpr std::size_t position_in_pair(std::size_t g, std::size_t k) { return (g == 0 ? 7 : 3) - k; }

alignas(16) constexpr Row kTenthsSelector = make_tenths_selector();
alignas(16) constexpr Row kWeights = make_weights();
alignas(16) constexpr std::array<Row, 2> kHundreds = in_load_order(kTenthsTables.hundreds);
alignas(16) constexpr std::array<Row, 2> kTens = in_load_order(kTenthsTables.tens);
alignas(16) constexpr std::array<Row, 2> kOnes = in_load_order(kTenthsTables.ones);
constexpr PairShuffles kPairShuffles = make_pair_shuffles(position_in_pair);

// The texts of a step, merged, with the shuffles that pack its groups and
// the bytes each group's texts fill, loaded a stage before the stores.
struct Texts {
    Bytes hundreds_tens01, hundreds_tens23; // of groups 0, 1 and of groups 2, 3
    Bytes ones_spaces01, ones_spaces23;
    Bytes shuffle0, shuffle1, shuffle2, shuffle3;
    std::size_t length0, length1, length2, length3;
};

// The stages of the decimal step (permute_loops.hpp), with their constants.
struct DecimalStages {
    Bytes zero = splat(0);
    Bytes nine = splat(9);
    Bytes ninety_nine = splat(99);
    Bytes tenth = splat(205); // b / 10 == b * 205 >> 11 for every byte b
    Bytes three = splat(3);
    Bytes spaces = splat(' ');
    Bytes tenths_selector = load(kTenthsSelector.data());
    Bytes weights = load(kWeights.data());
    Bytes hundreds[2]{load(kHundreds[0].data()), load(kHundreds[1].data())};
    Bytes tens[2]{load(kTens[0].data()), load(kTens[1].data())};
    Bytes ones[2]{load(kOnes[0].data()), load(kOnes[1].data())};

    // The codes of the four groups of the step at `at`, the sums of their
    // weighted counts of digits past the first: in the words from the left
    // for groups 1, 0, 3, 2, then in the halfwords of the first doubleword,
    // read as a number: group 1 in bits 48 to 63, group 0 in 32 to 47, group
    // 3 in 16 to 31, group 2 in 0 to 15.
    [[gnu::always_inline]] std::uint64_t codes(const std::uint8_t* at) const noexcept
    {
        const Bytes in = load(at);
        // Compares yield 0xFF, minus one, where true.
        const auto from10 = reinterpret_cast<Bytes>(vec_cmpgt(in, nine));
        const auto from100 = reinterpret_cast<Bytes>(vec_cmpgt(in, ninety_nine));
        const Bytes extra = vec_sub(vec_sub(zero, from10), from100);
        const auto words = vec_msum(extra, weights, reinterpret_cast<__vector unsigned int>(zero));
        return vec_extract(reinterpret_cast<__vector unsigned long long>(vec_pack(words, words)), 1);
    }

    // The texts of the step at `at`, and the shuffles of its codes: loaded
    // a stage before the stores, since on the POWER8 model a permute that
    // waits for its selector holds up every permute after it.
    [[gnu::always_inline]] Texts texts(const std::uint8_t* at, std::uint64_t codes) const noexcept
    {
        const Bytes in = load(at);
        // On little-endian vec_mulo is vmuleub, vec_mule vmuloub.
        const Bytes tenths = vec_sr(permute(reinterpret_cast<Bytes>(vec_mulo(in, tenth)),
                                            reinterpret_cast<Bytes>(vec_mule(in, tenth)), tenths_selector),
                                    three);
        const Bytes h = permute(hundreds[0], hundreds[1], tenths);
        const Bytes t = permute(tens[0], tens[1], tenths);
        const Bytes o = vec_add(in, permute(ones[0], ones[1], tenths));
        const PairShuffle& row0 = pair_shuffle(kPairShuffles, codes, 32);
        const PairShuffle& row1 = pair_shuffle(kPairShuffles, codes, 48);
        const PairShuffle& row2 = pair_shuffle(kPairShuffles, codes, 0);
        const PairShuffle& row3 = pair_shuffle(kPairShuffles, codes, 16);
        return {merge_left(h, t),
                merge_right(h, t),
                merge_left(o, spaces),
                merge_right(o, spaces),
                load(row0.sources[0].data()),
                load(row1.sources[1].data()),
                load(row2.sources[0].data()),
                load(row3.sources[1].data()),
                row0.length,
                row1.length,
                row2.length,
                row3.length};
    }

    // Writes the four groups of a step, each by its shuffle (one 16-byte
    // store), and yields the end of their texts.
    [[gnu::always_inline]] static char* emit(const Texts& texts, char* next) noexcept
    {
        store(next, permute(texts.hundreds_tens01, texts.ones_spaces01, texts.shuffle0));
        next += texts.length0;
        store(next, permute(texts.hundreds_tens01, texts.ones_spaces01, texts.shuffle1));
        next += texts.length1;
        store(next, permute(texts.hundreds_tens23, texts.ones_spaces23, texts.shuffle2));
        next += texts.length2;
        store(next, permute(texts.hundreds_tens23, texts.ones_spaces23, texts.shuffle3));
        return next + texts.length3;
    }
};

} // namespace

constinit const BlockRenderer kVsxRenderer{"vsx", render_decimal_in_stages<DecimalStages>,
                                           render_hexadecimal_by_permutes<Vector, kHexDigits, kHexSelects>};

} // namespace converter
