// Every block renderer this processor can run, against the value texts of
// single bytes: at every length up to several vector widths, at every
// alignment of input and output, with every byte value in every lane, and at
// random lengths. Nothing may be written past the texts but the renderer's
// slack.
#include "converter/render/block_render.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace converter;

std::string reference(Base base, const std::uint8_t* bytes, std::size_t count)
{
    const Variant& row = base == Base::decimal ? kDecimal : kHexadecimal;
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        char chx[kValueTextSize];
        text.append(chx, render_value_text(row, bytes[i], chx));
    }
    return text;
}

// Renders bytes[0, count) at output offset `shift`, and checks the texts,
// the count yielded and that nothing before the output or past its slack moved.
testing::AssertionResult renders_exactly(RenderBlock render, Base base, const std::uint8_t* bytes, std::size_t count,
                                         std::size_t shift)
{
    constexpr char kGuard = '\x5A';
    std::vector<char> out(shift + rendered_capacity(count) + 64, kGuard);
    const std::size_t length = render(bytes, count, out.data() + shift);
    const std::string expected = reference(base, bytes, count);
    if (length != expected.size()) {
        return testing::AssertionFailure() << "yielded " << length << " bytes, expected " << expected.size();
    }
    const std::string actual(out.data() + shift, length);
    if (actual != expected) {
        std::size_t at = 0;
        while (actual[at] == expected[at]) ++at;
        return testing::AssertionFailure() << "first difference at " << at << ": \"" << actual.substr(at, 12)
                                           << "\" instead of \"" << expected.substr(at, 12) << "\"";
    }
    for (std::size_t i = 0; i < shift; ++i) {
        if (out[i] != kGuard) return testing::AssertionFailure() << "wrote before its output";
    }
    for (std::size_t i = shift + rendered_capacity(count); i < out.size(); ++i) {
        if (out[i] != kGuard) return testing::AssertionFailure() << "wrote past its slack";
    }
    return testing::AssertionSuccess();
}

struct Named {
    const BlockRenderer* renderer;
};
void PrintTo(const Named& n, std::ostream* os) { *os << n.renderer->name; }

std::vector<Named> renderers()
{
    std::vector<Named> list;
    for (const BlockRenderer* renderer : supported_renderers()) list.push_back({renderer});
    return list;
}

class Renderers : public testing::TestWithParam<Named> {};

TEST_P(Renderers, EveryLengthAndAlignment)
{
    std::mt19937 random(7);
    std::vector<std::uint8_t> bytes(512 + 64);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    for (const Base base : {Base::decimal, Base::hexadecimal}) {
        const RenderBlock render = (*GetParam().renderer)(base);
        for (std::size_t count = 0; count <= 512; ++count) {
            for (std::size_t offset : {std::size_t{0}, count % 64}) {
                ASSERT_TRUE(renders_exactly(render, base, bytes.data() + offset, count, (count * 7) % 64))
                    << (base == Base::decimal ? "decimal, " : "hexadecimal, ") << count << " bytes at offset " << offset;
            }
        }
    }
}

TEST_P(Renderers, EveryByteValueInEveryLane)
{
    // 256 rounds of 256 bytes: in round r, lane i holds (i + r) mod 256, so
    // each value passes through each lane of any vector width up to 256.
    std::vector<std::uint8_t> bytes(256 * 256);
    for (std::size_t r = 0; r < 256; ++r) {
        for (std::size_t i = 0; i < 256; ++i) bytes[r * 256 + i] = static_cast<std::uint8_t>(i + r);
    }
    for (const Base base : {Base::decimal, Base::hexadecimal}) {
        ASSERT_TRUE(renders_exactly((*GetParam().renderer)(base), base, bytes.data(), bytes.size(), 0));
    }
}

TEST_P(Renderers, EveryLengthSequenceOfFourNeighbours)
{
    // The vector renderers pack the texts of four neighbouring bytes by their
    // lengths (81 cases). Random bytes rarely give three or four one-digit
    // texts in a row; here every sequence of four lengths comes once, each
    // value drawn from its length's range, and the input starts at every
    // offset of a 16-byte step, so each sequence meets every group position
    // of each renderer and the tail after its last whole step.
    std::vector<std::uint8_t> bytes;
    for (int lengths = 0; lengths < 81; ++lengths) {
        for (int k = 0, rest = lengths; k < 4; ++k, rest /= 3) {
            const int at = lengths * 4 + k;
            bytes.push_back(static_cast<std::uint8_t>(rest % 3 == 0 ? at % 10 : rest % 3 == 1 ? 10 + at % 90 : 100 + at % 156));
        }
    }
    for (std::size_t offset = 0; offset < 16; ++offset) {
        std::vector<std::uint8_t> shifted(offset, 7);
        shifted.insert(shifted.end(), bytes.begin(), bytes.end());
        for (const Base base : {Base::decimal, Base::hexadecimal}) {
            ASSERT_TRUE(renders_exactly((*GetParam().renderer)(base), base, shifted.data(), shifted.size(), offset))
                << offset << " bytes before the first group";
        }
    }
}

TEST_P(Renderers, RandomLengthsAndContents)
{
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::uint8_t> bytes(random() % 20000);
        // Some rounds draw from one width of decimal text only.
        const int low = round % 4 == 1 ? 0 : round % 4 == 2 ? 10 : round % 4 == 3 ? 100 : 0;
        const int high = round % 4 == 1 ? 9 : round % 4 == 2 ? 99 : 255;
        std::uniform_int_distribution<int> value(low, high);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(value(random));
        for (const Base base : {Base::decimal, Base::hexadecimal}) {
            ASSERT_TRUE(renders_exactly((*GetParam().renderer)(base), base, bytes.data(), bytes.size(), static_cast<std::size_t>(round % 64)))
                << "round " << round;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Supported, Renderers, testing::ValuesIn(renderers()),
                         [](const auto& row_info) { return std::string(row_info.param.renderer->name); });

TEST(Chooser, PicksASupportedRendererAndTheScalarOneIsAlwaysThere)
{
    const auto supported = supported_renderers();
    ASSERT_FALSE(supported.empty());
    EXPECT_EQ(supported.front()->name, "scalar");
    EXPECT_EQ(&chosen_renderer(), supported.back());
}

#if defined(__x86_64__) || defined(__arm__) || defined(__powerpc64__) || defined(__s390x__)
// The names of a list of renderers, in order, a space between each two.
std::string names_of(const RendererList& found)
{
    std::string names;
    for (const BlockRenderer* renderer : found.view()) {
        if (!names.empty()) names += ' ';
        names += renderer->name;
    }
    return names;
}

// A processor, what the chooser is told it has, and the renderers it must
// take for it: the scalar one first, the chosen one last.
struct Choice {
    const char* processor;
    ProcessorFeatures features;
    const char* renderers;
};

void expect_choices(std::initializer_list<Choice> choices)
{
    for (const Choice& c : choices) EXPECT_EQ(names_of(renderers_for(c.features)), c.renderers) << c.processor;
}

// Every bit set, and every bit but one.
constexpr ProcessorFeatures every_feature()
{
    return {.ssse3 = true, .avx2 = true, .avx512bw = true, .avx512vbmi = true, .avx512vbmi2 = true, .popcnt = true,
            .neon = true, .vx = true};
}

constexpr ProcessorFeatures without(bool ProcessorFeatures::*feature)
{
    ProcessorFeatures features = every_feature();
    features.*feature = false;
    return features;
}
#endif

#if defined(__x86_64__)
// The chooser's rule on processors this machine is not: each vector renderer
// needs all of its features, and a processor missing one of them gets the
// fastest renderer it has all of. (Whether AVX alone is taken for AVX2 is a
// matter of asking the processor: the processor-level suite's SandyBridge
// model, which has AVX but not AVX2, checks that.)
TEST(Chooser, EachRendererNeedsAllOfItsFeatures)
{
    expect_choices({
        {"none of them", {}, "scalar"},
        {"POPCNT alone (x86-64-v2 without SSSE3)", {.popcnt = true}, "scalar"},
        {"SSSE3 (Penryn; SandyBridge, whose AVX is not AVX2)", {.ssse3 = true, .popcnt = true}, "scalar ssse3"},
        {"AVX2 (Haswell)", {.ssse3 = true, .avx2 = true, .popcnt = true}, "scalar ssse3 avx2"},
        {"AVX-512 BW without VBMI (Skylake-SP)",
         {.ssse3 = true, .avx2 = true, .avx512bw = true, .popcnt = true}, "scalar ssse3 avx2"},
        {"AVX-512 BW and VBMI without VBMI2 (Cannon Lake)", without(&ProcessorFeatures::avx512vbmi2),
         "scalar ssse3 avx2"},
        {"AVX-512 VBMI and VBMI2 without BW", without(&ProcessorFeatures::avx512bw), "scalar ssse3 avx2"},
        {"AVX-512 BW and VBMI2 without VBMI", without(&ProcessorFeatures::avx512vbmi), "scalar ssse3 avx2"},
        {"AVX-512 without POPCNT", without(&ProcessorFeatures::popcnt), "scalar ssse3 avx2"},
        {"all of them (Ice Lake, Zen 4)", every_feature(), "scalar ssse3 avx2 avx512"},
    });
}
#endif

#if defined(__arm__)
// The chooser's rule on 32-bit ARM: the NEON renderer where the kernel
// reports NEON, and nowhere else, whatever other bits are set. (That the
// kernel's report is asked, the Cortex-A9 tests under qemu-arm check, with
// NEON and without.)
TEST(Chooser, Neon32OnlyWhereThereIsNeon)
{
    expect_choices({
        {"without NEON (Tegra 2, Cortex-R, ARMv5 and ARMv6)", {}, "scalar"},
        {"every other bit but NEON", without(&ProcessorFeatures::neon), "scalar"},
        {"with NEON (Cortex-A7, A8, A9, A15, an ARMv8-A core in 32-bit mode)", {.neon = true}, "scalar neon32"},
    });
}
#endif

#if defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
// The chooser's rule on little-endian POWER: every such processor has VSX,
// so the VSX renderer whatever the bits say.
TEST(Chooser, VsxOnEveryLittleEndianPower)
{
    expect_choices({
        {"no bit set (POWER8 and later)", {}, "scalar vsx"},
        {"every bit set", every_feature(), "scalar vsx"},
    });
}
#endif

#if defined(__s390x__)
// The chooser's rule on IBM Z: the z13 renderer where the kernel reports the
// vector facility, and nowhere else, whatever other bits are set; never in a
// clang build, which has none. (That the kernel's report is asked, the tests
// under qemu-s390x check, with the facility and without.)
TEST(Chooser, ZvectorOnlyWhereThereIsTheVectorFacility)
{
#if defined(__clang__)
    const char* const with_vectors = "scalar";
#else
    const char* const with_vectors = "scalar zvector";
#endif
    expect_choices({
        {"without the vector facility (z196, zEC12)", {}, "scalar"},
        {"every other bit but the vector facility", without(&ProcessorFeatures::vx), "scalar"},
        {"with the vector facility (z13 and later)", {.vx = true}, with_vectors},
    });
}
#endif

} // namespace
