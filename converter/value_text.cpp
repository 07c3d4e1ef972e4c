#include "value_text.hpp"

#include <cstdio>

namespace converter {

ValueTextTable::ValueTextTable(const char* value_format)
{
    for (int b = 0; b < 256; ++b) {
        Entry& entry = entries_[static_cast<std::size_t>(b)];
        // The byte is unsigned and widened to int before formatting: never a sign.
        const int length = std::snprintf(entry.text, sizeof entry.text, value_format, b);
        entry.length = static_cast<std::uint8_t>(length);
    }
}

} // namespace converter
