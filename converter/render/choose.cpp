// Picks the block renderer for this processor, once.
#include "block_render.hpp"

#include <array>

namespace converter {
namespace {

struct Supported {
    std::array<const BlockRenderer*, 8> list{};
    std::size_t count = 0;

    void add(const BlockRenderer& renderer) { list[count++] = &renderer; }
};

Supported find_supported() noexcept
{
    Supported found;
    found.add(kScalarRenderer);
#if defined(__aarch64__)
    // NEON is part of every ARMv8-A processor: nothing to ask.
    found.add(kNeonRenderer);
#endif
#if defined(__x86_64__)
    // This may run before the start-up code that asks the processor (from
    // another static initialiser), so ask now. The AVX checks also ask
    // whether the operating system saves the wide registers.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3")) found.add(kSsse3Renderer);
    if (__builtin_cpu_supports("avx2")) found.add(kAvx2Renderer);
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
        __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("popcnt")) {
        found.add(kAvx512Renderer);
    }
#endif
    return found;
}

const Supported& supported() noexcept
{
    static const Supported found = find_supported();
    return found;
}

} // namespace

std::span<const BlockRenderer* const> supported_renderers() noexcept
{
    return {supported().list.data(), supported().count};
}

const BlockRenderer& chosen_renderer() noexcept
{
    return *supported_renderers().back();
}

} // namespace converter
