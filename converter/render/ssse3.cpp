// The SSSE3 renderer: 16 bytes a step. Its functions alone are compiled for
// SSSE3, so the program still starts on any x86-64; the chooser calls them
// only where the processor has it. The last bytes of a block, fewer than a
// step, go through the scalar renderer.
#include "block_render.hpp"
#include "lane_shuffles.hpp"

#include <immintrin.h>

#include <array>
#include <cstdint>

namespace converter {
namespace {

// Hexadecimal: 16 bytes become 48 output bytes, laid out by kHexLayout.
alignas(16) constexpr char kHexDigits[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

[[gnu::target("ssse3")]] __m128i load(const std::array<std::uint8_t, 16>& bytes)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes.data()));
}

[[gnu::target("ssse3")]] std::size_t render_hexadecimal(const std::uint8_t* bytes, std::size_t count,
                                                        char* out) noexcept
{
    const __m128i digits = _mm_load_si128(reinterpret_cast<const __m128i*>(kHexDigits));
    const __m128i low_nibble = _mm_set1_epi8(0x0F);
    __m128i shuffles[3];
    __m128i spaces[3];
    for (std::size_t k = 0; k < 3; ++k) {
        shuffles[k] = load(kHexLayout.shuffles[k]);
        spaces[k] = load(kHexLayout.spaces[k]);
    }

    char* next = out;
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16, next += 48) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const __m128i high = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(v, 4), low_nibble));
        const __m128i low = _mm_shuffle_epi8(digits, _mm_and_si128(v, low_nibble));
        const __m128i pairs0 = _mm_unpacklo_epi8(high, low);
        const __m128i pairs1 = _mm_unpackhi_epi8(high, low);
        const __m128i sources[3]{pairs0, _mm_alignr_epi8(pairs1, pairs0, 11), pairs1};
        for (std::size_t k = 0; k < 3; ++k) {
            const __m128i text = _mm_or_si128(_mm_shuffle_epi8(sources[k], shuffles[k]), spaces[k]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(next + 16 * k), text);
        }
    }
    return static_cast<std::size_t>(next - out) + kScalarRenderer.hexadecimal(bytes + i, count - i, next);
}

// Decimal: the digits of 16 bytes at once in 16-bit lanes (a tenth as a
// multiply by 6554 keeping the high half, exact below 16384), laid out as
// four texts "HTO " per vector, each group of four then packed by the shuffle
// kGroupShuffles holds for its lengths.
[[gnu::target("ssse3")]] char* emit_group(char* next, __m128i texts, std::uint32_t code)
{
    const __m128i packed = _mm_shuffle_epi8(texts, load(kGroupShuffles.masks[code]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(next), packed);
    return next + kGroupShuffles.lengths[code];
}

// The texts of eight bytes widened to 16-bit lanes: two vectors of four.
struct TextPair {
    __m128i first;
    __m128i second;
};

[[gnu::target("ssse3")]] TextPair texts_of(__m128i values)
{
    const __m128i tenth = _mm_set1_epi16(6554);
    // tens_all = 10 h + t; the lane h | t << 8 is then 256 tens_all - 2559 h.
    const __m128i tens_all = _mm_mulhi_epu16(values, tenth);
    const __m128i hundreds = _mm_mulhi_epu16(tens_all, tenth);
    const __m128i hundreds_tens = _mm_sub_epi16(_mm_add_epi16(_mm_slli_epi16(tens_all, 8), _mm_set1_epi16(0x3030)),
                                                _mm_mullo_epi16(hundreds, _mm_set1_epi16(2559)));
    // The ones digit and the space after it: values - 10 tens_all + "0 ".
    const __m128i ones_space = _mm_sub_epi16(_mm_add_epi16(values, _mm_set1_epi16(0x2030)),
                                             _mm_mullo_epi16(tens_all, _mm_set1_epi16(10)));
    return {_mm_unpacklo_epi16(hundreds_tens, ones_space), _mm_unpackhi_epi16(hundreds_tens, ones_space)};
}

[[gnu::target("ssse3")]] std::size_t render_decimal(const std::uint8_t* bytes, std::size_t count, char* out) noexcept
{
    const __m128i zero = _mm_setzero_si128();
    // Weights of the four texts of a group in its code, paired for maddubs.
    const __m128i weights = _mm_set1_epi32(0x1B090301);
    const __m128i ones16 = _mm_set1_epi16(1);

    char* next = out;
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        // Digits past the first: 0, 1 or 2 per byte (compares yield -1).
        const __m128i from10 = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(10)), v);
        const __m128i from100 = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(100)), v);
        const __m128i extra = _mm_sub_epi8(_mm_sub_epi8(zero, from10), from100);
        const __m128i codes = _mm_madd_epi16(_mm_maddubs_epi16(extra, weights), ones16);
        const auto codes01 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(codes));
        const auto codes23 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(codes, codes)));

        const auto low = texts_of(_mm_unpacklo_epi8(v, zero));
        const auto high = texts_of(_mm_unpackhi_epi8(v, zero));
        next = emit_group(next, low.first, static_cast<std::uint32_t>(codes01));
        next = emit_group(next, low.second, static_cast<std::uint32_t>(codes01 >> 32));
        next = emit_group(next, high.first, static_cast<std::uint32_t>(codes23));
        next = emit_group(next, high.second, static_cast<std::uint32_t>(codes23 >> 32));
    }
    return static_cast<std::size_t>(next - out) + kScalarRenderer.decimal(bytes + i, count - i, next);
}

} // namespace

constinit const BlockRenderer kSsse3Renderer{"ssse3", render_decimal, render_hexadecimal};

} // namespace converter
