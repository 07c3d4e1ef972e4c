// Random inputs of random sizes through the real programs, against a
// reference rendering written independently of them. The sizes include every
// edge of the read block: 0, 1, one and two blocks and one byte either side,
// also with bytes whose decimal texts all have one width.
//
// The seed is shown with every failure; QV_SEED=<n> repeats a run.
#include "program_run.hpp"

#include "converter/driver.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace program_run;

struct Shape {
    std::size_t size;
    int low; // the bytes are drawn from low..high
    int high;
};

std::vector<Shape> shapes(std::mt19937_64& random)
{
    constexpr std::size_t block = converter::kBlockSize;
    std::vector<Shape> list;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, block - 1, block, block + 1,
                                   2 * block - 1, 2 * block, 2 * block + 1}) {
        list.push_back({size, 0, 255});
    }
    // Bytes whose value texts all have one width: 2 ("0 ".."9 "), 3 ("10 ".."99 ",
    // and every text of varnock) or 4 ("100 ".."255 ").
    for (const auto [low, high] : {std::array{0, 9}, std::array{10, 99}, std::array{100, 255}}) {
        for (const std::size_t size : {block - 1, block + 1, 2 * block + 1}) list.push_back({size, low, high});
    }
    std::uniform_int_distribution<std::size_t> any_size(0, 3 * block);
    for (int i = 0; i < 8; ++i) list.push_back({any_size(random), 0, 255});
    return list;
}

TEST(Property, RandomInputsMatchTheReference)
{
    const std::string seed_text = env_or("QV_SEED", "");
    const std::uint64_t seed = seed_text.empty() ? std::random_device{}() : std::stoull(seed_text);
    SCOPED_TRACE("QV_SEED=" + std::to_string(seed));
    std::mt19937_64 random(seed);

    Folder folder;
    for (const Shape& shape : shapes(random)) {
        std::uniform_int_distribution<int> byte(shape.low, shape.high);
        std::string input(shape.size, '\0');
        for (char& c : input) c = static_cast<char>(byte(random));
        folder.write("in", input);

        for (const char* program : {"quarlin", "varnock"}) {
            SCOPED_TRACE(std::string(program) + " on " + std::to_string(shape.size) + " bytes of " +
                         std::to_string(shape.low) + ".." + std::to_string(shape.high));
            const Result result = run(program, {"in", "out"}, folder);
            EXPECT_EQ(result.out, console("Source eof\n"));
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
            const std::optional<std::string> output = folder.read("out");
            ASSERT_TRUE(output.has_value());
            EXPECT_TRUE(same_text(*output, std::string(program) == "quarlin" ? as_decimal(input)
                                                                             : as_hexadecimal(input)));
        }
    }
}

} // namespace
