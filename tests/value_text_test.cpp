// The value texts of both programs, checked against an independent rendering
// and against the row's own value format, and their usage lines.
#include "converter/render/value_text.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace {

using converter::render_value_text;

std::string decimal_reference(int b) { return std::to_string(b) + " "; }

std::string hexadecimal_reference(int b)
{
    const char* digits = "0123456789ABCDEF";
    // The quotient picks the high digit and the remainder the low one, so 10 gives "0A " and 255
    // gives "FF ". Indexing stays in range because b runs from 0 to 255.
    return std::string{digits[b / 16], digits[b % 16], ' '};
}

struct RowCase {
    const char* name;
    // Held by reference, so a row must outlive its case; both cases below bind to named rows, not
    // temporaries.
    const converter::Variant& row;
    std::string (*reference)(int);
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failures instead of
// the raw bytes of the struct.
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class ValueTextRows : public testing::TestWithParam<RowCase> {};

TEST_P(ValueTextRows, EveryByteMatchesAnIndependentRendering)
{
    const converter::Variant& row = GetParam().row;
    for (int b = 0; b < 256; ++b) {
        // Filled with non-zero bytes so that the terminator check below can pass only on a zero
        // the renderer wrote, not on one left in the buffer.
        char chx[converter::kValueTextSize] = {'x', 'x', 'x', 'x', 'x'};
        const std::uint32_t length = render_value_text(row, static_cast<std::uint8_t>(b), chx);
        const std::string expected = GetParam().reference(b);
        ASSERT_EQ(std::string(chx, length), expected) << "byte " << b;
        char formatted[16];
        // The byte goes in as an int, so value_format must hold exactly one int conversion.
        std::snprintf(formatted, sizeof formatted, row.value_format, b);
        ASSERT_EQ(std::string(chx, length), formatted) << "byte " << b << " by the row's value format";
        ASSERT_EQ(chx[length], '\0') << "byte " << b;
        // "0 " is the shortest decimal text and "255 " the longest; the hexadecimal texts all have
        // 3 characters.
        ASSERT_GE(length, 2u);
        ASSERT_LE(length, 4u);
        for (std::uint32_t i = 0; i < length; ++i) {
            const char c = chx[i];
            // A lower-case digit would show as "0a ", and a byte taken as signed would turn 200
            // into "-56 ". The cast is needed because islower is undefined for negative values
            // other than EOF.
            ASSERT_FALSE(std::islower(static_cast<unsigned char>(c)) || c == '-') << "byte " << b;
        }
    }
}

// The lambda's result becomes the end of the test name, so each must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ValueTextRows,
                         testing::Values(RowCase{"quarlin", converter::kDecimal, decimal_reference},
                                         RowCase{"varnock", converter::kHexadecimal, hexadecimal_reference}),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

TEST(ValueText, DocumentedExamples)
{
    // The decimal width changes between 9 and 10 and between 99 and 100; 128 is the first value
    // that is negative as a signed char.
    const struct {
        int byte;
        const char* decimal;
        const char* hexadecimal;
    } cases[] = {
        {0, "0 ", "00 "},    {9, "9 ", "09 "},     {10, "10 ", "0A "},  {99, "99 ", "63 "},
        {100, "100 ", "64 "}, {128, "128 ", "80 "}, {255, "255 ", "FF "},
    };
    for (const auto& c : cases) {
        char chx[converter::kValueTextSize];
        const auto b = static_cast<std::uint8_t>(c.byte);
        // The string is built after both arguments are evaluated, so chx already holds the text
        // whichever argument comes first.
        EXPECT_EQ(std::string(chx, render_value_text(converter::kDecimal, b, chx)), c.decimal);
        EXPECT_EQ(std::string(chx, render_value_text(converter::kHexadecimal, b, chx)), c.hexadecimal);
    }
}

TEST(ValueText, OutputLengthOfAllByteValues)
{
    // 10 one-digit, 90 two-digit and 156 three-digit numbers, each with its space.
    for (const auto& [row, expected] : {std::pair{&converter::kDecimal, 914u}, std::pair{&converter::kHexadecimal, 768u}}) {
        // Decimal: 10 * 2 + 90 * 3 + 156 * 4 = 914. Hexadecimal: 256 * 3 = 768.
        std::uint32_t total = 0;
        for (int b = 0; b < 256; ++b) {
            char chx[converter::kValueTextSize];
            total += render_value_text(*row, static_cast<std::uint8_t>(b), chx);
        }
        EXPECT_EQ(total, expected);
    }
}

TEST(UsageLines, ExactTexts)
{
    const std::array<std::string, 4> quarlin = {
        "quarlin: file bytes to decimal.\n",
        "syntax: quarlin Infile Outfile \n",
        "\tThis function will read each byte of Infile  \n",
        "\tand write an ASCII decimal equivalent to Outfile seperated by spaces.  \n",
    };
    const std::array<std::string, 4> varnock = {
        "varnock: file bytes to hexadecimal.\n",
        "syntax: varnock Infile Outfile \n",
        "\tThis function will read each byte of Infile  \n",
        "\tand write an ASCII hexadecimal equivalent to Outfile seperated by spaces.  \n",
    };
    for (std::size_t i = 0; i < 4; ++i) {
        // The std::string operand makes this a comparison of contents, including the spaces before
        // each newline.
        EXPECT_EQ(converter::kDecimal.usage_lines[i], quarlin[i]) << "line " << i + 1;
        EXPECT_EQ(converter::kHexadecimal.usage_lines[i], varnock[i]) << "line " << i + 1;
    }
}

} // namespace
