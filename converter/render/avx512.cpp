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
    for (std::size_t k = 0; k < 64; ++k) layout.digits[k] = static_cast<std::uint8_t>("0123456789ABCDEF"[k % 16]);
    for (std::size_t k = 0; k < 192; ++k) {
        const std::size_t vector = k / 64;
        const std::size_t lane = k % 64;
        const std::size_t byte = k / 3;
        const std::size_t part = k % 3; // high digit, low digit, space
        if (part == 2) {
            layout.index[vector][lane] = ' ';
        } else {
            layout.index[vector][lane] = static_cast<std::uint8_t>(byte + 64 * part);
            layout.digit_mask[vector] |= std::uint64_t{1} << lane;
        }
    }
    return layout;
}

// Decimal: each of four registers takes 16 of the 64 bytes, one in each
// 32-bit lane, and makes its text "HTO " there by multiplies: a tenth and a
// hundredth as a multiply keeping the high half (exact for bytes). The
// leading zeros are left out by a byte compress.
struct DecimalLayout {
    alignas(64) std::array<Row, 4> spread; // byte 16 k + t into all four bytes of lane t
};

constexpr DecimalLayout make_decimal_layout()
{
    DecimalLayout layout{};
    for (std::size_t vector = 0; vector < 4; ++vector) {
        for (std::size_t lane = 0; lane < 64; ++lane) {
            layout.spread[vector][lane] = static_cast<std::uint8_t>(16 * vector + lane / 4);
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
    __m512i spread[4];

    [[gnu::target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")]] DecimalStep()
        : spread{load(kDecimalLayout.spread[0]), load(kDecimalLayout.spread[1]), load(kDecimalLayout.spread[2]),
                 load(kDecimalLayout.spread[3])}
    {
    }

    // Writes the texts of up to 64 bytes, `n` of which count; yields where they end.
    [[gnu::target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")]] char* operator()(const std::uint8_t* at, std::size_t n, char* next) const
    {
        // A lane holds the byte x in both 16-bit halves; the low half becomes
        // h | t << 8 = 256 q - 2559 h and the high half o | ' ' << 8 = x - 10 q,
        // with q = x / 10 and h = x / 100, plus the digit and space codes.
        const __m512i both_halves = _mm512_set1_epi32(0x00FF00FF);
        const __m512i high_half = _mm512_set1_epi32(0x00FF0000);
        const __m512i tenths_factor = _mm512_set1_epi32(static_cast<int>(0xFFF60100)); // -10 high, 256 low
        const __m512i hundredths_factor = _mm512_set1_epi32(0x0000F601);               // 0 high, -2559 low
        const __m512i codes = _mm512_set1_epi32(0x20303030);                           // ' ', '0', '0', '0'
        // A text keeps its hundreds from 100 on, its tens from 10 on.
        const __m512i keep_from = _mm512_set1_epi32(0x00000A64);

        const __m512i v = _mm512_maskz_loadu_epi8(first_bytes(n), at);
        for (std::size_t k = 0; k < 4 && 16 * k < n; ++k) {
            // The zero-masking form with every lane kept: GCC 12 warns of an
            // uninitialised operand in the plain one.
            const __m512i spread_bytes = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, spread[k], v);
            const __m512i x = _mm512_and_si512(spread_bytes, both_halves);
            const __m512i tenths = _mm512_mulhi_epu16(x, _mm512_set1_epi16(6554));
            const __m512i hundredths = _mm512_mulhi_epu16(x, _mm512_set1_epi16(656));
            const __m512i texts = _mm512_add_epi16(
                _mm512_add_epi16(_mm512_mullo_epi16(tenths, tenths_factor), _mm512_mullo_epi16(hundredths, hundredths_factor)),
                _mm512_add_epi16(_mm512_and_si512(spread_bytes, high_half), codes));
            const std::uint64_t keep =
                _mm512_cmpge_epu8_mask(spread_bytes, keep_from) & first_bytes(4 * (n - 16 * k));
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
