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
    Supported supported;
    supported.add(kScalarRenderer);
#if defined(__aarch64__)
    // NEON is part of every ARMv8-A processor: nothing to ask.
    supported.add(kNeonRenderer);
#endif
    return supported;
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
