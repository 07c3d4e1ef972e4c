// The loops of the renderers built on a two-register byte permute, VSX and
// the z13 vector facility, 16 bytes a step, the bytes after the last whole
// step going to the scalar renderer. Each renderer's file instantiates them
// with its own vector operations, so that they are compiled for its
// instruction set alone. A `Vector` there has:
//
//   Bytes                   its 16-byte register
//   load(at), store(at, v)  16 bytes from and to memory, unaligned
//   splat(byte)             a register of one byte
//   permute(x, y, s)        byte i is byte s[i] & 31 of x and then y
//   select(x, y, mask)      the bits of y where mask has ones, else of x
//   high_nibbles(v)         each byte shifted right by 4
//
// with register positions numbered as the renderer's tables number them.
#pragma once

#include "block_render.hpp"
#include "lane_shuffles.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace converter {

// Hexadecimal: both digits of each byte by a permute of the 16-entry table
// `digits` (as load() must find it) with itself, by the high and by the low
// nibbles (a permute takes an index's low five bits, so the low nibble
// picks the same digit from either copy), then each output vector by a
// permute of the two and a select of its spaces, as `selects` lays them out.
template <class Vector, const std::array<std::uint8_t, 16>& digits, const HexSelects& selects>
std::size_t render_hexadecimal_by_permutes(const std::uint8_t* bytes, std::size_t count, char* out) noexcept
{
    using Bytes = typename Vector::Bytes;
    constexpr std::size_t kStep = 16;
    const Bytes table = Vector::load(digits.data());
    const Bytes space = Vector::splat(' ');
    Bytes sources[3];
    Bytes spaces[3];
    for (std::size_t k = 0; k < 3; ++k) {
        sources[k] = Vector::load(selects.sources[k].data());
        spaces[k] = Vector::load(selects.spaces[k].data());
    }

    char* next = out;
    std::size_t i = 0;
    for (; i + kStep <= count; i += kStep, next += 3 * kStep) {
        const Bytes in = Vector::load(bytes + i);
        const Bytes high = Vector::permute(table, table, Vector::high_nibbles(in));
        const Bytes low = Vector::permute(table, table, in);
        for (std::size_t k = 0; k < 3; ++k) {
            Vector::store(next + 16 * k, Vector::select(Vector::permute(high, low, sources[k]), space, spaces[k]));
        }
    }
    return static_cast<std::size_t>(next - out) + kScalarRenderer.hexadecimal(bytes + i, count - i, next);
}

// Decimal: each step forms the codes of its four groups (compares, a
// multiply and a sum, then a move to a general register), its texts, and
// then stores them. The core models of these processors keep fewer
// operations in flight (44 to 64) than that takes from a step's first load
// to its last store, so the three run as stages a step apart: the codes of
// step i + 2, the texts of step i + 1 and the stores of step i overlap.
//
// Stages holds the constants of a block, loaded when it is made, and has
// codes(step), the codes of the step at `step`; texts(step, codes), its
// texts, laid out; and emit(texts, next), which stores them at `next` and
// yields where they end. Two steps a pass while four are left, so that no
// pass looks past the last step or copies a step's registers; then the last
// one to three.
template <class Stages>
std::size_t render_decimal_in_stages(const std::uint8_t* bytes, std::size_t count, char* out) noexcept
{
    constexpr std::size_t kStep = 16;
    const Stages stages;
    const std::uint8_t* at = bytes;
    const std::uint8_t* const end = bytes + count / kStep * kStep;
    const auto steps_from = [end](const std::uint8_t* step) { return (end - step) / static_cast<std::ptrdiff_t>(kStep); };
    char* next = out;
    if (at != end) {
        auto texts = stages.texts(at, stages.codes(at));
        auto codes = steps_from(at) > 1 ? stages.codes(at + kStep) : decltype(stages.codes(at)){};
        for (; steps_from(at) >= 4; at += 2 * kStep) {
            const auto codes2 = stages.codes(at + 2 * kStep);
            const auto texts1 = stages.texts(at + kStep, codes);
            next = stages.emit(texts, next);
            codes = stages.codes(at + 3 * kStep);
            texts = stages.texts(at + 2 * kStep, codes2);
            next = stages.emit(texts1, next);
        }
        next = stages.emit(texts, next);
        if (steps_from(at) >= 2) next = stages.emit(stages.texts(at + kStep, codes), next);
        if (steps_from(at) >= 3) next = stages.emit(stages.texts(at + 2 * kStep, stages.codes(at + 2 * kStep)), next);
    }
    const auto done = static_cast<std::size_t>(end - bytes);
    return static_cast<std::size_t>(next - out) + kScalarRenderer.decimal(end, count - done, next);
}

} // namespace converter
