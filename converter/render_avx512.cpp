// The AVX-512 renderer (BW, VBMI, VBMI2): 64 bytes a step. Byte permutes
// across the whole register lay the texts out, and for decimal a byte
// compress drops the leading zeros. Its functions alone are compiled for
// these sets, so the program still starts on any x86-64; the chooser calls
// them only where the processor and the operating system support them. The
// last bytes of a block go through the same step, with masked loads.
#include "block_render.hpp"

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstdint>

namespace converter {
namespace {

using Row = std::array<std::uint8_t, 64>;

// A mask of the first n of 64 bytes.
constexpr std::uint64_t first_bytes(std::size_t n)
{
    return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

// Every fourth bit from bit `part` on: one bit per 4-byte text.
constexpr std::uint64_t text_part(int part)
{
    return 0x1111111111111111ULL << part;
}

// Hexadecimal: 64 bytes become 192 output bytes in three registers. Each
// output byte is a high digit (index b into the high digits), a low digit
// (64 + b, into the low digits) or a space, which the permute copies from
// its index where the digit mask is clear.
struct HexLayout {
    alignas(64) Row digits; // "0123456789ABCDEF" in each 16-byte lane, for the shuffle
    alignas(64) std::array<Row, 3> index;
    std::array<std::uint64_t, 3> digit_mask;
};

constexpr HexLayout make_hex_layout()
{
    HexLayout layout{};
    for (int k = 0; k < 64; ++k) layout.digits[k] = static_cast<std::uint8_t>("0123456789ABCDEF"[k % 16]);
    for (int k = 0; k < 192; ++k) {
        const int vector = k / 64;
        const int lane = k % 64;
        const int byte = k / 3;
        const int part = k % 3; // high digit, low digit, space
        if (part == 2) {
            layout.index[vector][lane] = ' ';
        } else {
            layout.index[vector][lane] = static_cast<std::uint8_t>(byte + 64 * part);
            layout.digit_mask[vector] |= std::uint64_t{1} << lane;
        }
    }
    return layout;
}

// Decimal: a byte b is 100 h + r, r below 100. Two 128-byte tables give
// the tens and ones characters of r. The 64 texts go out in four registers of
// 16 texts "HTO "; a digit that is a leading zero is a zero byte there, and
// the compress leaves it out.
struct DecimalLayout {
    alignas(64) std::array<Row, 2> tens; // '0' + r / 10 for r below 128
    alignas(64) std::array<Row, 2> ones; // '0' + r % 10
    // Per register of 16 texts: T from index t (tens), O from 64 + t (ones),
    // the space from the index itself; then H from the hundreds.
    alignas(64) std::array<Row, 4> tens_ones_index;
    alignas(64) std::array<Row, 4> hundreds_index;
};

constexpr DecimalLayout make_decimal_layout()
{
    DecimalLayout layout{};
    for (int r = 0; r < 128; ++r) {
        layout.tens[r / 64][r % 64] = static_cast<std::uint8_t>('0' + r / 10 % 10);
        layout.ones[r / 64][r % 64] = static_cast<std::uint8_t>('0' + r % 10);
    }
    for (int vector = 0; vector < 4; ++vector) {
        for (int lane = 0; lane < 64; ++lane) {
            const int text = 16 * vector + lane / 4;
            const int part = lane % 4; // hundreds, tens, ones, space
            const int tens_ones[4] = {0, text, 64 + text, ' '};
            layout.tens_ones_index[vector][lane] = static_cast<std::uint8_t>(tens_ones[part]);
            layout.hundreds_index[vector][lane] = static_cast<std::uint8_t>(part == 0 ? text : 0);
        }
    }
    return layout;
}

constexpr HexLayout kHexLayout = make_hex_layout();
constexpr DecimalLayout kDecimalLayout = make_decimal_layout();

[[gnu::target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")]] __m512i load(const Row& row)
{
    return _mm512_load_si512(row.data());
}

// The constants of the hexadecimal step, loaded once per block.
struct HexStep {
    __m512i digits;
    __m512i low_nibble;
    __m512i index[3];

    [[gnu::target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")]] HexStep()
        : digits(load(kHexLayout.digits)),
          low_nibble(_mm512_set1_epi8(0x0F)),
          index{load(kHexLayout.index[0]), load(kHexLayout.index[1]), load(kHexLayout.index[2])}
    {
    }

    // Writes the texts of up to 64 bytes, `n` of which count.
    [[gnu::target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")]] void operator()(const std::uint8_t* at, std::size_t n, char* next) const
    {
        const __m512i v = _mm512_maskz_loadu_epi8(first_bytes(n), at);
        const __m512i high = _mm512_shuffle_epi8(digits, _mm512_and_si512(_mm512_srli_epi16(v, 4), low_nibble));
        const __m512i low = _mm512_shuffle_epi8(digits, _mm512_and_si512(v, low_nibble));
        for (std::size_t k = 0; k < 3; ++k) {
            const __m512i texts = _mm512_mask2_permutex2var_epi8(high, index[k], kHexLayout.digit_mask[k], low);
            const std::size_t filled = 3 * n > 64 * k ? 3 * n - 64 * k : 0;
            _mm512_mask_storeu_epi8(next + 64 * k, first_bytes(filled), texts);
        }
    }
};

[[gnu::target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")]] std::size_t render_hexadecimal(const std::uint8_t* bytes, std::size_t count, char* out) noexcept
{
    const HexStep step;
    std::size_t i = 0;
    for (; i + 64 <= count; i += 64) step(bytes + i, 64, out + 3 * i);
    if (i < count) step(bytes + i, count - i, out + 3 * i);
    return 3 * count;
}

// The constants of the decimal step, loaded once per block.
struct DecimalStep {
    __m512i tens_table[2];
    __m512i ones_table[2];
    __m512i tens_ones_index[4];
    __m512i hundreds_index[4];

    [[gnu::target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")]] DecimalStep()
        : tens_table{load(kDecimalLayout.tens[0]), load(kDecimalLayout.tens[1])},
          ones_table{load(kDecimalLayout.ones[0]), load(kDecimalLayout.ones[1])},
          tens_ones_index{load(kDecimalLayout.tens_ones_index[0]), load(kDecimalLayout.tens_ones_index[1]),
                          load(kDecimalLayout.tens_ones_index[2]), load(kDecimalLayout.tens_ones_index[3])},
          hundreds_index{load(kDecimalLayout.hundreds_index[0]), load(kDecimalLayout.hundreds_index[1]),
                         load(kDecimalLayout.hundreds_index[2]), load(kDecimalLayout.hundreds_index[3])}
    {
    }

    // Writes the texts of up to 64 bytes, `n` of which count; yields where they end.
    [[gnu::target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")]] char* operator()(const std::uint8_t* at, std::size_t n, char* next) const
    {
        const __m512i hundred = _mm512_set1_epi8(100);
        const __m512i v = _mm512_maskz_loadu_epi8(first_bytes(n), at);
        const __mmask64 from10 = _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(10));
        const __mmask64 from100 = _mm512_cmpge_epu8_mask(v, hundred);
        const __mmask64 from200 = _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(static_cast<char>(200)));
        const __m512i less_100 = _mm512_mask_sub_epi8(v, from100, v, hundred);
        const __m512i rest = _mm512_mask_sub_epi8(less_100, from200, less_100, hundred);
        const __m512i tens = _mm512_maskz_permutex2var_epi8(from10, tens_table[0], rest, tens_table[1]);
        const __m512i ones = _mm512_permutex2var_epi8(ones_table[0], rest, ones_table[1]);
        const __m512i hundreds =
            _mm512_mask_mov_epi8(_mm512_maskz_mov_epi8(from100, _mm512_set1_epi8('1')), from200, _mm512_set1_epi8('2'));
        for (std::size_t k = 0; k < 4 && 16 * k < n; ++k) {
            __m512i texts = _mm512_mask2_permutex2var_epi8(tens, tens_ones_index[k], text_part(1) | text_part(2), ones);
            texts = _mm512_mask_permutexvar_epi8(texts, text_part(0), hundreds_index[k], hundreds);
            const std::uint64_t keep = _mm512_test_epi8_mask(texts, texts) & first_bytes(4 * (n - 16 * k));
            // Compressing in a register and storing it whole is fast everywhere;
            // a compressing store is slow on some processors.
            _mm512_storeu_si512(next, _mm512_maskz_compress_epi8(keep, texts));
            next += std::popcount(keep);
        }
        return next;
    }
};

[[gnu::target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")]] std::size_t render_decimal(const std::uint8_t* bytes, std::size_t count, char* out) noexcept
{
    const DecimalStep step;
    char* next = out;
    std::size_t i = 0;
    for (; i + 64 <= count; i += 64) next = step(bytes + i, 64, next);
    if (i < count) next = step(bytes + i, count - i, next);
    return static_cast<std::size_t>(next - out);
}

} // namespace

constinit const BlockRenderer kAvx512Renderer{"avx512", render_decimal, render_hexadecimal};

} // namespace converter
