// The decimal loop of the VSX and z13 renderers, whose steps each form the
// codes of their four groups (compares, a multiply and a sum, then a move to
// a general register), their texts, and then store them: in three stages a
// step apart, so that the codes of step i + 2, the texts of step i + 1 and
// the stores of step i overlap. The processors' models keep fewer
// operations in flight (44 to 64) than one step's stages take from its
// first load to its last store.
#pragma once

#include <cstddef>
#include <cstdint>

namespace converter {

// Writes the texts of the whole steps of kStep bytes from `at` to `end` and
// yields where they end. codes_of(step) gives the codes of the step at
// `step`; texts_of(step, codes) its texts, laid out; emit(texts, next)
// stores them at `next` and yields where they end. Two steps a pass while
// four are left, so that no pass looks past the last step or copies a
// step's registers; then the last one to three.
template <std::size_t kStep, class CodesOf, class TextsOf, class Emit>
char* render_staged_steps(const std::uint8_t* at, const std::uint8_t* end, char* next, const CodesOf& codes_of,
                          const TextsOf& texts_of, const Emit& emit) noexcept
{
    const auto steps_from = [end](const std::uint8_t* step) { return (end - step) / static_cast<std::ptrdiff_t>(kStep); };
    if (at == end) return next;
    auto texts = texts_of(at, codes_of(at));
    auto codes = steps_from(at) > 1 ? codes_of(at + kStep) : decltype(codes_of(at)){};
    for (; steps_from(at) >= 4; at += 2 * kStep) {
        const auto codes2 = codes_of(at + 2 * kStep);
        const auto texts1 = texts_of(at + kStep, codes);
        next = emit(texts, next);
        codes = codes_of(at + 3 * kStep);
        texts = texts_of(at + 2 * kStep, codes2);
        next = emit(texts1, next);
    }
    next = emit(texts, next);
    if (steps_from(at) >= 2) next = emit(texts_of(at + kStep, codes), next);
    if (steps_from(at) >= 3) next = emit(texts_of(at + 2 * kStep, codes_of(at + 2 * kStep)), next);
    return next;
}

} // namespace converter
