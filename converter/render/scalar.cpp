// The portable renderer: one table lookup and one 4-byte store per byte,
// advancing by the length of the text. It runs on every processor and is the
// reference the vector renderers are tested against.
#include "block_render.hpp"

#include <cstring>

namespace converter {
namespace {

template <Base base>
std::size_t render(const std::uint8_t* bytes, std::size_t count, char* out) noexcept
{
    const ValueTextTable& texts = value_texts(base);
    char* next = out;
    for (std::size_t i = 0; i < count; ++i) {
        const ValueText& entry = texts[bytes[i]];
        std::memcpy(next, entry.text.data(), kLongestValueText);
        next += entry.length;
    }
    return static_cast<std::size_t>(next - out);
}

} // namespace

constinit const BlockRenderer kScalarRenderer{"scalar", render<Base::decimal>, render<Base::hexadecimal>};

} // namespace converter
