// The AVX2 renderer: 32 bytes a step, the SSSE3 method in both 16-byte lanes
// at once. Its functions alone are compiled for AVX2, so the program still
// starts on any x86-64; the chooser calls them only where the processor and
// the operating system support it. The last bytes of a block, fewer than a
// step, go through the scalar renderer.
#include "block_render.hpp"
#include "lane_shuffles.hpp"

#include <immintrin.h>

#include <array>
#include <cstdint>

namespace converter {
namespace {

// A 16-byte table row in both lanes.
[[gnu::target("avx2")]] __m256i broadcast(const std::array<std::uint8_t, 16>& row)
{
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(row.data())));
}

[[gnu::target("avx2")]] __m128i load(const std::array<std::uint8_t, 16>& row)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(row.data()));
}

// Hexadecimal: each lane makes the 48 output bytes of its 16 bytes; the six
// halves are then put in order for three 32-byte stores.
[[gnu::target("avx2")]] std::size_t render_hexadecimal(const std::uint8_t* bytes, std::size_t count,
                                                       char* out) noexcept
{
    const __m256i digits = _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E',
                                            'F', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D',
                                            'E', 'F');
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    __m256i shuffles[3];
    __m256i spaces[3];
    for (std::size_t k = 0; k < 3; ++k) {
        shuffles[k] = broadcast(kHexLayout.shuffles[k]);
        spaces[k] = broadcast(kHexLayout.spaces[k]);
    }

    char* next = out;
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32, next += 96) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
        const __m256i high = _mm256_shuffle_epi8(digits, _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibble));
        const __m256i low = _mm256_shuffle_epi8(digits, _mm256_and_si256(v, low_nibble));
        const __m256i pairs0 = _mm256_unpacklo_epi8(high, low);
        const __m256i pairs1 = _mm256_unpackhi_epi8(high, low);
        const __m256i sources[3]{pairs0, _mm256_alignr_epi8(pairs1, pairs0, 11), pairs1};
        __m256i texts[3];
        for (std::size_t k = 0; k < 3; ++k) {
            texts[k] = _mm256_or_si256(_mm256_shuffle_epi8(sources[k], shuffles[k]), spaces[k]);
        }
        // Lane 0 holds the texts of bytes 0-15, lane 1 those of bytes 16-31.
        const __m256i first = _mm256_permute2x128_si256(texts[0], texts[1], 0x20);
        const __m256i middle = _mm256_blend_epi32(texts[2], texts[0], 0xF0);
        const __m256i last = _mm256_permute2x128_si256(texts[1], texts[2], 0x31);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(next), first);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(next + 32), middle);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(next + 64), last);
    }
    return static_cast<std::size_t>(next - out) + kScalarRenderer.hexadecimal(bytes + i, count - i, next);
}

// Decimal: as the SSSE3 renderer, on 32 bytes. The texts of groups g and
// g + 4 share a register (one per lane), so one shuffle packs both.
struct TextPair {
    __m256i first;
    __m256i second;
};

[[gnu::target("avx2")]] TextPair texts_of(__m256i values)
{
    const __m256i tenth = _mm256_set1_epi16(6554);
    // tens_all = 10 h + t; the lane h | t << 8 is then 256 tens_all - 2559 h.
    const __m256i tens_all = _mm256_mulhi_epu16(values, tenth);
    const __m256i hundreds = _mm256_mulhi_epu16(tens_all, tenth);
    const __m256i hundreds_tens =
        _mm256_sub_epi16(_mm256_add_epi16(_mm256_slli_epi16(tens_all, 8), _mm256_set1_epi16(0x3030)),
                         _mm256_mullo_epi16(hundreds, _mm256_set1_epi16(2559)));
    // The ones digit and the space after it: values - 10 tens_all + "0 ".
    const __m256i ones_space = _mm256_sub_epi16(_mm256_add_epi16(values, _mm256_set1_epi16(0x2030)),
                                                _mm256_mullo_epi16(tens_all, _mm256_set1_epi16(10)));
    return {_mm256_unpacklo_epi16(hundreds_tens, ones_space), _mm256_unpackhi_epi16(hundreds_tens, ones_space)};
}

[[gnu::target("avx2")]] std::size_t render_decimal(const std::uint8_t* bytes, std::size_t count, char* out) noexcept
{
    const __m256i zero = _mm256_setzero_si256();
    // Weights of the four texts of a group in its code, paired for maddubs.
    const __m256i weights = _mm256_set1_epi32(0x1B090301);
    const __m256i ones16 = _mm256_set1_epi16(1);

    char* next = out;
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
        // Digits past the first: 0, 1 or 2 per byte (compares yield -1).
        const __m256i from10 = _mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(10)), v);
        const __m256i from100 = _mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(100)), v);
        const __m256i extra = _mm256_sub_epi8(_mm256_sub_epi8(zero, from10), from100);
        std::array<std::uint32_t, 8> codes;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes.data()),
                           _mm256_madd_epi16(_mm256_maddubs_epi16(extra, weights), ones16));

        // Groups 0-3 (bytes 0-15) in lane 0, groups 4-7 in lane 1.
        const TextPair low = texts_of(_mm256_unpacklo_epi8(v, zero));
        const TextPair high = texts_of(_mm256_unpackhi_epi8(v, zero));
        const __m256i texts[4]{low.first, low.second, high.first, high.second};
        __m256i packed[4];
        for (std::size_t g = 0; g < 4; ++g) {
            const __m256i masks = _mm256_inserti128_si256(
                _mm256_castsi128_si256(load(kGroupShuffles.masks[codes[g]])), load(kGroupShuffles.masks[codes[g + 4]]), 1);
            packed[g] = _mm256_shuffle_epi8(texts[g], masks);
        }
        for (std::size_t g = 0; g < 4; ++g) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(next), _mm256_castsi256_si128(packed[g]));
            next += kGroupShuffles.lengths[codes[g]];
        }
        for (std::size_t g = 0; g < 4; ++g) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(next), _mm256_extracti128_si256(packed[g], 1));
            next += kGroupShuffles.lengths[codes[g + 4]];
        }
    }
    return static_cast<std::size_t>(next - out) + kScalarRenderer.decimal(bytes + i, count - i, next);
}

} // namespace

constinit const BlockRenderer kAvx2Renderer{"avx2", render_decimal, render_hexadecimal};

} // namespace converter
