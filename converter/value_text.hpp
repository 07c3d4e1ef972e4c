// What sets quarlin and varnock apart: how one byte becomes its value text,
// and the wording of the usage text. Each program is built with one row.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace converter {

// One row of the variant table.
struct Variant {
    const char* value_format;               // printf format for the byte widened to int
    std::array<const char*, 4> usage_lines; // each carries its own line end
};

inline constexpr Variant kDecimal{
    "%i ",
    {
        "quarlin: file bytes to decimal.\n",
        "syntax: quarlin Infile Outfile \n",
        "\tThis function will read each byte of Infile  \n",
        "\tand write an ASCII decimal equivalent to Outfile seperated by spaces.  \n",
    },
};

inline constexpr Variant kHexadecimal{
    "%02X ",
    {
        "varnock: file bytes to hexadecimal.\n",
        "syntax: varnock Infile Outfile \n",
        "\tThis function will read each byte of Infile  \n",
        "\tand write an ASCII hexadecimal equivalent to Outfile seperated by spaces.  \n",
    },
};

// A value text with its terminating zero: "255 " is the longest.
inline constexpr std::size_t kValueTextSize = 5;

// The value texts of all 256 bytes, formed once from a row's value format,
// so that no formatting happens per byte.
class ValueTextTable {
public:
    explicit ValueTextTable(const char* value_format);

    // Forms the value text of ch with its terminating zero in chx and yields
    // its length, not counting the zero.
    std::uint32_t render(std::uint8_t ch, char (&chx)[kValueTextSize]) const noexcept
    {
        const Entry& entry = entries_[ch];
        std::memcpy(chx, entry.text, kValueTextSize);
        return entry.length;
    }

private:
    struct alignas(8) Entry { // 8 bytes: found by a shift, not a multiply
        char text[kValueTextSize];
        std::uint8_t length;
    };
    std::array<Entry, 256> entries_{};
};

} // namespace converter
