// Where two files' chains meet: hand-built chains, each rule both ways.
#include "converter/files/storage/chain.hpp"
#include "converter/files/storage/compare.hpp"
#include "converter/files/storage/identity.hpp"
#include "converter/files/storage/system.hpp"

#include <gtest/gtest.h>
#include "storage_printers.hpp"

#include <cctype>
#include <initializer_list>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using namespace converter::storage;

constexpr std::uint64_t kMiB = 1024 * 1024;

// What the run saw of a file: one it has just made; one the kernel showed no other open file holds.
constexpr Seen kMadeNow{true, false, false};
constexpr Seen kAlone{false, true, true};

// A regular file of the file system on `device`, whole.
Link file(dev_t device, ino_t inode, off_t size = 100, std::int64_t born = 0)
{
    return {Link::Kind::inode, device, inode, size, size, born, kWhole};
}

// The file of an overlay's layer that holds an overlay's file on `overlay`.
Link layer_file(dev_t overlay, ino_t shown, off_t size = 100, std::int64_t born = 0)
{
    return {Link::Kind::layer_file, overlay, shown, size, size, born, kWhole};
}

// A file system's device, holding one of its files.
Link file_system(dev_t device) { return block_link(device, kOneFile); }

// A block device, holding the bytes `begin` to `end` of what is above it.
Link device(dev_t number, std::uint64_t begin = 0, std::uint64_t end = UINT64_MAX)
{
    return block_link(number, {Part::OneOf::nothing, begin, end});
}

// A file of a file system, holding the bytes `begin` to `end` of what is above it (a loop device's backing file).
Link backing_file(dev_t device, ino_t inode, std::uint64_t begin, std::uint64_t end = UINT64_MAX)
{
    return {Link::Kind::inode, device, inode, 0, INT64_MAX, 0, {Part::OneOf::nothing, begin, end}};
}

Chain chain(std::initializer_list<Link> links)
{
    Chain built;
    for (const Link& link : links) add_link(built, link);
    return built;
}

Storage storage(std::initializer_list<Chain> chains)
{
    Storage built;
    for (const Chain& one : chains) keep_chain(built, one);
    return built;
}

const dev_t kSda = makedev(8, 0);
const dev_t kSda1 = makedev(8, 1);
const dev_t kSda2 = makedev(8, 2);
const dev_t kLoop0 = makedev(7, 0);
const dev_t kLoop1 = makedev(7, 1);
const dev_t kTmpfs = makedev(0, 30);
const dev_t kOverlay = makedev(0, 40);

struct Meeting {
    std::string name;
    Storage a;
    Storage b;
    bool share;
};

void PrintTo(const Meeting& m, std::ostream* out)
{
    *out << m.name << ": " << testing::PrintToString(m.a) << " and " << testing::PrintToString(m.b)
         << (m.share ? ", which may share a byte" : ", which are apart");
}

class WhereChainsMeet : public testing::TestWithParam<Meeting> {};

TEST_P(WhereChainsMeet, BothWays)
{
    const Meeting& m = GetParam();
    EXPECT_EQ(may_share_a_byte(m.a, m.b), m.share) << m.name;
    EXPECT_EQ(may_share_a_byte(m.b, m.a), m.share) << m.name << ", the other way";
}

// The image at sectors 2048 to 4096 of the disk, and the one just after it.
const Chain kInFirstPartition = chain({file(kSda1, 12), file_system(kSda1), device(kSda, 2048 * 512, 4096 * 512)});
const Chain kInNextPartition = chain({file(kSda2, 12), file_system(kSda2), device(kSda, 4096 * 512, 8192 * 512)});

INSTANTIATE_TEST_SUITE_P(
    Rules, WhereChainsMeet,
    testing::Values(
        Meeting{"one file", storage({chain({file(kSda1, 12), file_system(kSda1)})}),
                storage({chain({file(kSda1, 12), file_system(kSda1)})}), true},
        Meeting{"two files of one file system", storage({chain({file(kSda1, 12), file_system(kSda1)})}),
                storage({chain({file(kSda1, 13), file_system(kSda1)})}), false},
        Meeting{"files of two file systems", storage({chain({file(kSda1, 12), file_system(kSda1)})}),
                storage({chain({file(kTmpfs, 12), file_system(kTmpfs)})}), false},
        Meeting{"a file and the device of its file system", storage({chain({file(kSda1, 12), file_system(kSda1)})}),
                storage({chain({device(kSda1)})}), true},
        Meeting{"a partition and its disk", storage({chain({device(kSda1), device(kSda, 2048 * 512, 4096 * 512)})}),
                storage({chain({device(kSda)})}), true},
        Meeting{"files of adjacent partitions", storage({kInFirstPartition}), storage({kInNextPartition}), false},
        Meeting{"partitions whose places overlap", storage({kInFirstPartition}),
                storage({chain({device(kSda2), device(kSda, 4095 * 512, 8192 * 512)})}), true},
        Meeting{"two partitions whose places could not be read",
                storage({chain({device(kSda1), block_link(kSda, kOnePartition)})}),
                storage({chain({device(kSda2), block_link(kSda, kOnePartition)})}), false},
        Meeting{"a partition whose place could not be read and a file of the disk's file system",
                storage({chain({device(kSda1), block_link(kSda, kOnePartition)})}),
                storage({chain({file(kSda, 12), file_system(kSda)})}), true},
        Meeting{"loop devices on distant parts of one image",
                storage({chain({device(kLoop0), backing_file(kTmpfs, 5, 0, 1024), file_system(kTmpfs)})}),
                storage({chain({device(kLoop1), backing_file(kTmpfs, 5, 1024), file_system(kTmpfs)})}), false},
        Meeting{"loop devices whose ranges share a byte",
                storage({chain({device(kLoop0), backing_file(kTmpfs, 5, 0, 1025), file_system(kTmpfs)})}),
                storage({chain({device(kLoop1), backing_file(kTmpfs, 5, 1024), file_system(kTmpfs)})}), true},
        Meeting{"a loop device and its backing file",
                storage({chain({device(kLoop0), backing_file(kTmpfs, 5, 4096), file_system(kTmpfs)})}),
                storage({chain({file(kTmpfs, 5), file_system(kTmpfs)})}), true},
        Meeting{"a loop device and another file of its backing file's file system",
                storage({chain({device(kLoop0), backing_file(kTmpfs, 5, 4096), file_system(kTmpfs)})}),
                storage({chain({file(kTmpfs, 6), file_system(kTmpfs)})}), false},
        Meeting{"a link that could not be followed, and a file of another device",
                storage({chain({file(kSda1, 12), file_system(kSda1), Link{}})}),
                storage({chain({file(kTmpfs, 7), file_system(kTmpfs)})}), true},
        Meeting{"one of two chains that meets the other file where it is held", storage({chain({device(kLoop0)})}),
                storage({chain({file(kOverlay, 9), file_system(kSda1)}), chain({file(kOverlay, 9), file_system(kLoop0)})}),
                true},
        Meeting{"two chains, each apart from the other file", storage({chain({file(kLoop0, 3), file_system(kLoop0)})}),
                storage({chain({file(kOverlay, 9), file_system(kSda1)}), chain({file(kOverlay, 9), file_system(kLoop0)})}),
                false},
        Meeting{"a file of the overlay's layer with the number it shows",
                storage({chain({file(kOverlay, 77, 100), layer_file(kOverlay, 77, 100), file_system(kSda1)})}),
                storage({chain({file(kSda1, 77, 5000), file_system(kSda1)})}), true},
        Meeting{"a file with the number an overlay shows in its low bits (xino)",
                storage({chain({file(kOverlay, (ino_t{3} << 32) | 77), layer_file(kOverlay, (ino_t{3} << 32) | 77),
                                file_system(kSda1)})}),
                storage({chain({file(kSda1, 77, 5000), file_system(kSda1)})}), true},
        Meeting{"a file of the overlay's own device with its layer file's number",
                storage({chain({file(kOverlay, 77, 100), layer_file(kOverlay, 77, 100), file_system(kSda1)})}),
                storage({chain({file(kOverlay, 77 + 1, 5000), file_system(kOverlay)})}), false},
        Meeting{"a file made when the overlay's file was",
                storage({chain({file(kOverlay, 77, 100, 123456789), layer_file(kOverlay, 77, 100, 123456789),
                                file_system(kSda1)})}),
                storage({chain({file(kSda1, 78, 5000, 123456789), file_system(kSda1)})}), true},
        Meeting{"two files whose file systems do not say when they were made",
                storage({chain({file(kOverlay, 77, 100, 0), layer_file(kOverlay, 77, 100, 0), file_system(kSda1)})}),
                storage({chain({file(kSda1, 78, 5000, 0), file_system(kSda1)})}), false},
        Meeting{"a file of the size of the overlay's file",
                storage({chain({file(kOverlay, 77, 100), layer_file(kOverlay, 77, 100), file_system(kSda1)})}),
                storage({chain({file(kSda1, 78, 100), file_system(kSda1)})}), true},
        Meeting{"a file one byte longer than the overlay's file",
                storage({chain({file(kOverlay, 77, 100), layer_file(kOverlay, 77, 100), file_system(kSda1)})}),
                storage({chain({file(kSda1, 78, 101), file_system(kSda1)})}), false},
        Meeting{"a device is no file of a layer",
                storage({chain({file(kOverlay, 77, 100), layer_file(kOverlay, 77, 100), file_system(kSda1)})}),
                storage({chain({device(kLoop0)})}), false}),
    [](const testing::TestParamInfo<Meeting>& row) {
        std::string name;
        for (const char c : row.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// A file this run has just made is no file an overlay showed before, whatever its number, birth time or size.
TEST(WhereChainsMeet, AFileJustMadeIsNoLayerFile)
{
    const Storage overlay_file =
        storage({chain({file(kOverlay, 77, 0, 42), layer_file(kOverlay, 77, 0, 42), file_system(kSda1)})});
    const Storage made = storage({chain({file(kSda1, 77, 0, 42), file_system(kSda1)})});
    EXPECT_TRUE(may_share_a_byte(overlay_file, made));
    EXPECT_FALSE(may_share_a_byte(overlay_file, {made, kMadeNow}));
    EXPECT_FALSE(may_share_a_byte({made, kMadeNow}, overlay_file));
}

// A held file at any size it had between two looks.
TEST(WhereChainsMeet, SizeWindowOfAHeldFile)
{
    const Storage then = storage({chain({file(kOverlay, 77, 100), layer_file(kOverlay, 77, 100), file_system(kSda1)})});
    Storage now = then;
    now.chains[0].links[0].smallest = now.chains[0].links[0].largest = 300;
    now.chains[0].links[1].smallest = now.chains[0].links[1].largest = 300;
    const Storage held = with_sizes_since(then, now);
    for (const off_t size : {100, 200, 300}) {
        EXPECT_TRUE(may_share_a_byte(held, storage({chain({file(kSda1, 78, size), file_system(kSda1)})}))) << size;
    }
    for (const off_t size : {99, 301}) {
        EXPECT_FALSE(may_share_a_byte(held, storage({chain({file(kSda1, 78, size), file_system(kSda1)})}))) << size;
    }
    EXPECT_FALSE(may_share_a_byte(now, storage({chain({file(kSda1, 78, 200), file_system(kSda1)})})))
        << "only the sizes of the same object are widened";
    // A file cut since: its sizes from then down to now.
    const Storage cut = with_sizes_since(now, then);
    EXPECT_TRUE(may_share_a_byte(cut, storage({chain({file(kSda1, 78, 200), file_system(kSda1)})})));
    EXPECT_FALSE(may_share_a_byte(cut, storage({chain({file(kSda1, 78, 301), file_system(kSda1)})})));
}

TEST(Chains, TooDeepToFollowStandsForAnything)
{
    Chain deep;
    for (std::size_t i = 0; i < Chain::kDepth; ++i) ASSERT_TRUE(add_link(deep, device(makedev(7, static_cast<unsigned>(i)))));
    EXPECT_FALSE(may_share_a_byte(storage({deep}), storage({chain({file(kTmpfs, 4), file_system(kTmpfs)})})));
    EXPECT_FALSE(add_link(deep, device(makedev(7, 99))));
    EXPECT_EQ(deep.count, Chain::kDepth);
    EXPECT_TRUE(may_share_a_byte(storage({deep}), storage({chain({file(kTmpfs, 4), file_system(kTmpfs)})})));
}

TEST(Chains, TooManyToKeepStandForAnything)
{
    Storage wide;
    for (std::size_t i = 0; i < Storage::kChains; ++i) {
        keep_chain(wide, chain({file(kOverlay, 9), file_system(makedev(8, static_cast<unsigned>(16 + i)))}));
    }
    const Storage other = storage({chain({file(kTmpfs, 4), file_system(kTmpfs)})});
    EXPECT_FALSE(may_share_a_byte(wide, other));
    keep_chain(wide, chain({file(kOverlay, 9), file_system(makedev(8, 99))}));
    EXPECT_EQ(wide.count, Storage::kChains);
    EXPECT_TRUE(may_share_a_byte(wide, other));
}

struct Placing {
    std::string name;
    Part part;
    std::uint64_t begin;
    std::uint64_t end;
};

// Where a part of what a partition or a loop device holds lies in what holds that.
TEST(Chains, PlacesInDisksAndBackingFiles)
{
    const Placing cases[] = {
        {"a partition's whole content", part_in_disk(kWhole, 2048, 4096), 2048 * 512, 6144 * 512},
        {"a loop device from an offset, to the end", part_in_backing_file(kWhole, 1024, 0), 1024, UINT64_MAX},
        {"a loop device from an offset, with a size limit", part_in_backing_file(kWhole, 1024, 4096), 1024, 5120},
        {"a part of a partition of a loop device with an offset and a size limit",
         part_in_backing_file(part_in_disk({Part::OneOf::nothing, 512, 1024}, 2, 4), kMiB, 8 * 512), kMiB + 1536,
         kMiB + 2048},
        {"a partition past the size limit of the loop device it is on",
         part_in_backing_file(part_in_disk(kWhole, 6, 4), 0, 8 * 512), 6 * 512, 8 * 512},
    };
    for (const Placing& c : cases) {
        EXPECT_EQ(c.part.begin, c.begin) << c.name;
        EXPECT_EQ(c.part.end, c.end) << c.name;
        EXPECT_EQ(c.part.one_of, Part::OneOf::nothing) << c.name;
    }
}

} // namespace

namespace {

// An overlay that shows the number of the file that holds its data (no
// metacopy): another number is that file only where the overlay holds it
// open, which a file seen alone rules out.
TEST(WhereChainsMeet, GuessesOnlyWhereTheOverlayNeedsThem)
{
    Link layer = layer_file(kOverlay, 77, 0, 42);
    const auto overlay_file = [&layer] { return storage({chain({file(kOverlay, 77, 0, 42), layer, file_system(kSda1)})}); };
    Link other = file(kSda1, 78, 0, 42); // of the same size and birth time, another number
    const auto other_file = [&other] { return storage({chain({other, file_system(kSda1)})}); };
    const struct {
        const char* name;
        bool by_number;
        bool alone;
        bool share;
    } cases[] = {
        {"metacopy, the other file held by others", false, false, true},
        {"metacopy, the other file alone", false, true, true},
        {"numbers shown, the other file held by others", true, false, true},
        {"numbers shown, the other file alone", true, true, false},
    };
    for (const auto& c : cases) {
        layer.by_number = c.by_number;
        const Seen seen{false, true, c.alone};
        EXPECT_EQ(may_share_a_byte(overlay_file(), {other_file(), seen}), c.share) << c.name;
        EXPECT_EQ(may_share_a_byte({other_file(), seen}, overlay_file()), c.share) << c.name << ", the other way";
    }
    // Its own number links it whatever the rest.
    other = file(kSda1, 77, 5, 1);
    layer.by_number = true;
    EXPECT_TRUE(may_share_a_byte(overlay_file(), {other_file(), kAlone}));
}

// Where the overlay shows the number of the file its data is in, a copy it
// made shows the copy's birth time: a file no lease showed alone, of the
// overlay file's size, is that file only where a birth time is not known.
TEST(WhereChainsMeet, BirthTimesApartAreTwoFilesOfAnOverlayThatShowsNumbers)
{
    const auto overlay_file = [](std::int64_t born) {
        Link layer = layer_file(kOverlay, 77, 100, born);
        layer.by_number = true;
        return storage({chain({file(kOverlay, 77, 100, born), layer, file_system(kSda1)})});
    };
    const auto other = [](std::int64_t born) { return storage({chain({file(kSda1, 78, 100, born), file_system(kSda1)})}); };
    EXPECT_FALSE(may_share_a_byte(overlay_file(42), other(43))) << "made apart";
    EXPECT_TRUE(may_share_a_byte(overlay_file(42), other(42))) << "made at once";
    EXPECT_TRUE(may_share_a_byte(overlay_file(0), other(43))) << "the overlay shows no birth time";
    EXPECT_TRUE(may_share_a_byte(overlay_file(42), other(0))) << "the other file shows none";
}

// A look before a file is opened compares numbers only: the sizes and birth times are for the look after.
TEST(WhereChainsMeet, BeforeOpeningNumbersOnly)
{
    const Storage overlay_file =
        storage({chain({file(kOverlay, 77, 100, 42), layer_file(kOverlay, 77, 100, 42), file_system(kSda1)})});
    const Storage same_size = storage({chain({file(kSda1, 78, 100, 42), file_system(kSda1)})});
    const Storage same_number = storage({chain({file(kSda1, 77, 5, 1), file_system(kSda1)})});
    EXPECT_TRUE(may_share_a_byte(overlay_file, same_size, Look::opened));
    EXPECT_FALSE(may_share_a_byte(overlay_file, same_size, Look::before_opening));
    EXPECT_FALSE(may_share_a_byte(same_size, overlay_file, Look::before_opening));
    EXPECT_TRUE(may_share_a_byte(overlay_file, same_number, Look::before_opening));
    EXPECT_TRUE(may_share_a_byte(same_number, overlay_file, Look::before_opening));
}

// A file of a file system mounted from an image its mount does not lead to
// (a name relative to where it was mounted; squashfuse's word) may be any
// regular file that no lease showed alone, and before the output is open,
// any such file already asked of the kernel (a held input); never a file
// shown alone, one just made, or a device.
TEST(WhereChainsMeet, AnImageAMountDoesNotName)
{
    const dev_t kFuse = makedev(0, 50);
    const Link unnamed_image{Link::Kind::unnamed_image, 0, 0, -1, -1, 0, kWhole};
    const Storage of_it = storage({chain({file(kFuse, 3), file_system(kFuse), unnamed_image})});
    const Storage image = storage({chain({file(kSda1, 12, 8 * kMiB), file_system(kSda1)})});
    const Storage block = storage({chain({device(kLoop0)})});
    const struct {
        const char* name;
        const Storage& b;
        Seen seen;       // made now, asked, alone
        bool once_open;  // with the guesses of a look once both files are open
        bool before;     // before the output is open
    } rows[] = {
        {"a file no lease could ask", image, {false, true, false}, true, true},
        {"an output not yet asked", image, {false, false, false}, true, false},
        {"a file the kernel showed alone", image, {false, true, true}, false, false},
        {"a file just made", image, {true, true, false}, false, false},
        {"a block device", block, {false, true, false}, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(may_share_a_byte(of_it, {row.b, row.seen}, Look::opened), row.once_open);
        EXPECT_EQ(may_share_a_byte({row.b, row.seen}, of_it, Look::opened), row.once_open);
        EXPECT_EQ(may_share_a_byte(of_it, {row.b, row.seen}, Look::before_opening), row.before);
        EXPECT_EQ(may_share_a_byte({row.b, row.seen}, of_it, Look::before_opening), row.before);
    }
}

// The layer's file of an overlay file just made is new too.
TEST(WhereChainsMeet, ALayerFileJustMadeIsNoOtherFile)
{
    const Storage made = storage({chain({file(kOverlay, 77, 0, 42), layer_file(kOverlay, 77, 0, 42), file_system(kSda1)})});
    const Storage plain = storage({chain({file(kSda1, 78, 0, 42), file_system(kSda1)})});
    EXPECT_TRUE(may_share_a_byte(made, plain));
    EXPECT_FALSE(may_share_a_byte({made, kMadeNow}, plain));
    EXPECT_FALSE(may_share_a_byte(plain, {made, kMadeNow}));
}

} // namespace

namespace {

// Two files of one overlay whose layers show them under devices of their own
// (layers on several file systems, no xino): two numbers are two files, where
// the overlay shows the numbers of the files that hold their data.
TEST(WhereChainsMeet, FilesOfOneOverlayOnSeveralFileSystems)
{
    const dev_t lower = makedev(0, 47);
    const dev_t upper = makedev(0, 46);
    const auto overlay_file = [lower](dev_t shown, ino_t inode, dev_t overlay, bool by_number) {
        Link layer = layer_file(shown, inode, 1000, 42);
        layer.overlay = overlay;
        layer.by_number = by_number;
        return storage({chain({file(shown, inode, 1000, 42), layer, file_system(shown == lower ? kSda1 : kTmpfs)})});
    };
    // The same inode number on the two layers' file systems, as small numbers often are.
    const struct {
        const char* name;
        dev_t other_overlay;
        bool by_number;
        bool share;
    } cases[] = {
        {"one overlay", makedev(0, 45), true, false},
        {"two overlays", makedev(0, 55), true, true},
        {"one overlay that may show no number of a file's data", makedev(0, 45), false, true},
    };
    for (const auto& c : cases) {
        const Storage a = overlay_file(lower, 60, makedev(0, 45), c.by_number);
        const Storage b = overlay_file(upper, 60, c.other_overlay, c.by_number);
        EXPECT_EQ(may_share_a_byte(a, b), c.share) << c.name;
        EXPECT_EQ(may_share_a_byte(b, a), c.share) << c.name << ", the other way";
    }
}

} // namespace

namespace {

// An overlay's file that no other open file holds says nothing of its
// layer's file; a plain file shown alone is no other overlay's layer's file.
TEST(WhereChainsMeet, AnOverlaysFileIsNeverAlone)
{
    const Storage overlay_file =
        storage({chain({file(kOverlay, 77, 100, 42), layer_file(kOverlay, 77, 100, 42), file_system(kSda1)})});
    const Storage plain = storage({chain({file(kSda1, 78, 100, 42), file_system(kSda1)})});
    // Another overlay's file made when these were may be the file its layer holds.
    Link other_layer = layer_file(makedev(0, 41), 5, 100, 42);
    other_layer.by_number = true;
    const Storage other = storage({chain({file(makedev(0, 41), 5, 100, 42), other_layer, file_system(kSda1)})});
    EXPECT_TRUE(may_share_a_byte(other, {overlay_file, kAlone}));
    EXPECT_TRUE(may_share_a_byte({overlay_file, kAlone}, other));
    EXPECT_TRUE(may_share_a_byte(other, plain));
    EXPECT_FALSE(may_share_a_byte(other, {plain, kAlone}));
    EXPECT_FALSE(may_share_a_byte({plain, kAlone}, other));
}

// Two names of one file of an overlay that show two numbers (a link made
// through an overlay in a user namespace copies the lower file up) are one
// file where both have other names and were made at the very same time.
TEST(WhereChainsMeet, TwoNumbersOfOneLinkedFileOfAnOverlay)
{
    const auto overlay_file = [](ino_t shown, std::int64_t born, bool linked) {
        Link layer = layer_file(kOverlay, shown, 100, born);
        layer.by_number = true;
        layer.overlay = kOverlay;
        layer.linked = linked;
        return storage({chain({file(kOverlay, shown, 100, born), layer, file_system(kSda1)})});
    };
    EXPECT_TRUE(may_share_a_byte(overlay_file(77, 42, true), overlay_file(78, 42, true)));
    EXPECT_FALSE(may_share_a_byte(overlay_file(77, 42, true), overlay_file(78, 43, true))) << "made apart";
    EXPECT_FALSE(may_share_a_byte(overlay_file(77, 42, false), overlay_file(78, 42, true))) << "one name alone";
    EXPECT_FALSE(may_share_a_byte(overlay_file(77, 0, true), overlay_file(78, 0, true))) << "no birth time shown";
}

// A file this run has just made is new, and so are its layer's file where it
// is an overlay's and the file a mirror's file is (the same number on down);
// what holds them is not.
TEST(WhereChainsMeet, WhatIsNewWithAFileJustMade)
{
    const Storage older_layer = storage({chain({file(kSda1, 78, 0, 42), file_system(kSda1)})}); // made when it was
    const Storage made_in_overlay =
        storage({chain({file(kOverlay, 77, 0, 42), layer_file(kOverlay, 77, 0, 42), file_system(kSda1)})});
    EXPECT_TRUE(may_share_a_byte(made_in_overlay, older_layer));
    EXPECT_FALSE(may_share_a_byte({made_in_overlay, kMadeNow}, older_layer));
    // A mirror's new file and the folder's file it is, against an image a mount does not name.
    const Link unnamed_image{Link::Kind::unnamed_image, 0, 0, -1, -1, 0, kWhole};
    const Storage of_an_image = storage({chain({file(makedev(0, 50), 3), file_system(makedev(0, 50)), unnamed_image})});
    const Storage made_in_mirror = storage({chain({file(makedev(0, 44), 9, 0), file(kSda1, 9, 0), file_system(kSda1)})});
    EXPECT_TRUE(may_share_a_byte(of_an_image, made_in_mirror));
    EXPECT_FALSE(may_share_a_byte(of_an_image, {made_in_mirror, kMadeNow}));
    // The image a loop device reads, below a new file of its file system, is no new file.
    const Storage made_on_a_loop =
        storage({chain({file(kLoop0, 9, 0), device(kLoop0), backing_file(kSda1, 30, 0), file_system(kSda1)})});
    EXPECT_TRUE(may_share_a_byte(of_an_image, {made_on_a_loop, kMadeNow}));
}

} // namespace

namespace {

// A held file looked at again: its size and birth time as it shows them
// now, for the file and for the layer's file that holds it; a birth time
// changed since (a copy made) leaves the number alone no longer enough.
TEST(HeldFiles, LookedAtAgain)
{
    const std::string name = testing::TempDir() + "held-" + std::to_string(::getpid());
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "0123456789", 10), 10);
    FileIdentity then{};
    ASSERT_EQ(::fstat(fd, &then.status), 0);
    Link layer = layer_file(kOverlay, then.status.st_ino, 5, 1);
    layer.by_number = true;
    then.storage = storage({chain({file(kOverlay, then.status.st_ino, 5, 1), layer, file_system(kSda1)})});
    Walk walk(this_system());
    const std::optional<FileIdentity> now = identity_now(walk, then, fd);
    ASSERT_TRUE(now.has_value());
    const Chain& looked = now->storage.chains[0];
    for (std::size_t depth = 0; depth < 2; ++depth) {
        EXPECT_EQ(looked.links[depth].smallest, 10) << depth;
        EXPECT_EQ(looked.links[depth].largest, 10) << depth;
        EXPECT_NE(looked.links[depth].born, 1) << depth;
    }
    EXPECT_EQ(looked.links[1].born, looked.links[0].born);
    EXPECT_FALSE(looked.links[1].by_number) << "a copy made since";
    EXPECT_EQ(looked.links[2].smallest, -1) << "what holds the file is not looked at again";

    then.storage.chains[0].links[1].born = looked.links[1].born;
    const std::optional<FileIdentity> same = identity_now(walk, then, fd);
    ASSERT_TRUE(same.has_value());
    EXPECT_TRUE(same->storage.chains[0].links[1].by_number) << "no copy made since";
    ::close(fd);
    ::unlink(name.c_str());
}

} // namespace

namespace {

// What the run saw of a file is of the file itself: the file of an overlay's
// layer and the real file behind a mirror's file may be held open elsewhere
// (a FUSE daemon's image) though no other open file holds the file the run
// opened; a file below the file itself is the file again only where it shows
// its very number.
TEST(WhereChainsMeet, WhatALeaseShowsAloneIsTheFileItself)
{
    const Link unnamed_image{Link::Kind::unnamed_image, 0, 0, -1, -1, 0, kWhole};
    // A file of it of another size than theirs: no size taken for another's.
    const Storage of_an_image = storage({chain({file(makedev(0, 50), 3, 7), file_system(makedev(0, 50)), unnamed_image})});
    const Storage overlay_file =
        storage({chain({file(kOverlay, 77, 100, 42), layer_file(kOverlay, 77, 100, 42), file_system(kSda1)})});
    const Storage mirror_file = storage({chain({file(makedev(0, 44), 9), file(kSda1, 9), file_system(kSda1)})});
    const Storage plain = storage({chain({file(kSda1, 9), file_system(kSda1)})});
    EXPECT_TRUE(may_share_a_byte(of_an_image, {overlay_file, kAlone})) << "an overlay's file shown alone";
    EXPECT_TRUE(may_share_a_byte(of_an_image, {mirror_file, kAlone})) << "a mirror's file shown alone";
    EXPECT_FALSE(may_share_a_byte(of_an_image, {plain, kAlone})) << "a plain file shown alone";
    // A file of another number below the file itself is not the file again: not made now.
    const Storage below_another = storage({chain({file(makedev(0, 44), 9, 0), file(kSda1, 10, 0), file_system(kSda1)})});
    EXPECT_TRUE(may_share_a_byte(of_an_image, {below_another, kMadeNow}));
}

// Two file systems each mounted from an image no mount names: a file of one
// may be the other's image.
TEST(WhereChainsMeet, ImagesNoMountNamesOfTwoFileSystems)
{
    const Link unnamed_image{Link::Kind::unnamed_image, 0, 0, -1, -1, 0, kWhole};
    const Storage a = storage({chain({file(makedev(0, 50), 3), file_system(makedev(0, 50)), unnamed_image})});
    const Storage b = storage({chain({file(makedev(0, 51), 4), file_system(makedev(0, 51)), unnamed_image})});
    const Storage beside_a = storage({chain({file(makedev(0, 50), 4), file_system(makedev(0, 50)), unnamed_image})});
    EXPECT_TRUE(may_share_a_byte(a, b));
    EXPECT_TRUE(may_share_a_byte(b, a));
    EXPECT_FALSE(may_share_a_byte(a, beside_a)) << "two files of one file system";
}

} // namespace
