// What sets quarlin and varnock apart: how one byte becomes its value text,
// and the wording of the usage text. Each program is built with one row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace converter {

enum class Base : std::uint8_t { decimal, hexadecimal };

// One row of the variant table.
struct Variant {
    const char* value_format;               // printf format for the byte widened to int
    Base base;                              // the numbers value_format writes
    std::array<const char*, 4> usage_lines; // each carries its own line end
};

inline constexpr Variant kDecimal{
    "%i ",
    Base::decimal,
    {
        "quarlin: file bytes to decimal.\n",
        "syntax: quarlin Infile Outfile \n",
        "\tThis function will read each byte of Infile  \n",
        "\tand write an ASCII decimal equivalent to Outfile seperated by spaces.  \n",
    },
};

inline constexpr Variant kHexadecimal{
    "%02X ",
    Base::hexadecimal,
    {
        "varnock: file bytes to hexadecimal.\n",
        "syntax: varnock Infile Outfile \n",
        "\tThis function will read each byte of Infile  \n",
        "\tand write an ASCII hexadecimal equivalent to Outfile seperated by spaces.  \n",
    },
};

// The longest value text, "255 ", and a value text with its terminating zero.
inline constexpr std::size_t kLongestValueText = 4;
inline constexpr std::size_t kValueTextSize = kLongestValueText + 1;

// The value text of one byte: its characters (the unused ones are spaces) and
// how many of them count.
struct ValueText {
    std::array<char, kLongestValueText> text;
    std::uint8_t length;
};

using ValueTextTable = std::array<ValueText, 256>;

// The value texts of all 256 bytes, formed at compile time, so that no
// formatting happens while converting.
constexpr ValueTextTable make_value_texts(Base base)
{
    constexpr char digits[] = "0123456789ABCDEF";
    ValueTextTable table{};
    for (int b = 0; b < 256; ++b) {
        ValueText& entry = table[static_cast<std::size_t>(b)];
        entry.text = {' ', ' ', ' ', ' '};
        std::size_t n = 0;
        if (base == Base::hexadecimal) {
            entry.text[n++] = digits[b >> 4];
            entry.text[n++] = digits[b & 15];
        } else {
            if (b >= 100) entry.text[n++] = digits[b / 100];
            if (b >= 10) entry.text[n++] = digits[b / 10 % 10];
            entry.text[n++] = digits[b % 10];
        }
        entry.length = static_cast<std::uint8_t>(n + 1); // the space after the digits
    }
    return table;
}

inline constexpr ValueTextTable kDecimalTexts = make_value_texts(Base::decimal);
inline constexpr ValueTextTable kHexadecimalTexts = make_value_texts(Base::hexadecimal);

constexpr const ValueTextTable& value_texts(Base base)
{
    return base == Base::decimal ? kDecimalTexts : kHexadecimalTexts;
}

// Forms the value text of ch with its terminating zero in chx and yields its
// length, not counting the zero.
inline std::uint32_t render_value_text(const Variant& row, std::uint8_t ch, char (&chx)[kValueTextSize])
{
    const ValueText& entry = value_texts(row.base)[ch];
    std::memcpy(chx, entry.text.data(), kLongestValueText);
    chx[entry.length] = '\0';
    return entry.length;
}

} // namespace converter
