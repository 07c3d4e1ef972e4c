// The texts what holds a file is read from: the mount table's lines and
// escapes, and an overlay's list of layers.
#include "converter/files/storage/mount_table.hpp"
#include "converter/files/storage/overlay_options.hpp"
#include "few_descriptors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using namespace converter::storage;

// The text is taken by value, so the unescaping works in place on a copy. It shortens the text
// without telling the std::string, so the result is built from c_str(), which ends at the new
// '\0'. Returning text itself would keep the old size: "a\040b" would compare as 6 bytes, not as
// the 3 of "a b".
std::string unescaped(std::string text)
{
    unescape_mount_text(text.data());
    return text.c_str();
}

TEST(MountTable, Escapes)
{
    // An escape is a backslash and three octal digits worth at most 255, so \377 would be the last
    // and \400 (256) stays text. In the last case the first backslash has no digits after it and
    // stays, while the second one with 040 becomes the space.
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {"a\\040b", "a b"},           // a space
        {"\\011tab\\012", "\ttab\n"}, // a tab and a line end
        {"back\\134slash", "back\\slash"},
        {"comma\\054", "comma,"},
        {"\\0401", " 1"},        // three digits, no more
        {"\\400", "\\400"},      // past a byte: left as it is
        {"\\08", "\\08"},        // not octal
        {"end\\04", "end\\04"},  // cut short
        {"\\\\040", "\\ "},      // a backslash before an escape
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(unescaped(text), expected) << text;
}

TEST(MountTable, LineFields)
{
    std::string line =
        "62 30 0:40 /sub\\040dir /mnt/my\\040point rw,relatime shared:32 master:1 - overlay my\\040source "
        "rw,lowerdir=/l\\054x,upperdir=/u";
    MountLine parsed;
    ASSERT_TRUE(parse_mount_line(line.data(), parsed));
    EXPECT_EQ(parsed.mount, 62u);
    EXPECT_EQ(parsed.device, makedev(0, 40));
    EXPECT_STREQ(parsed.root, "/sub dir");
    EXPECT_STREQ(parsed.mount_point, "/mnt/my point");
    EXPECT_STREQ(parsed.kind, "overlay");
    EXPECT_STREQ(parsed.source, "my source");
    // Unescaped here, \054 would become a comma and look like the end of the lowerdir option. The
    // escape is undone later, when OverlayLayers has parted the options.
    EXPECT_STREQ(parsed.options, "rw,lowerdir=/l\\054x,upperdir=/u") << "an overlay's options keep their escapes";

    // The fields between the mount's options and the lone "-" may be missing, so what follows must
    // be found from the "-" and not by counting fields from the start.
    std::string no_optional_fields = "1 0 254:1 / / rw - ext4 /dev/vda1 rw";
    ASSERT_TRUE(parse_mount_line(no_optional_fields.data(), parsed));
    EXPECT_EQ(parsed.device, makedev(254, 1));
    EXPECT_STREQ(parsed.mount_point, "/");
    EXPECT_STREQ(parsed.source, "/dev/vda1");
    EXPECT_STREQ(parsed.options, "rw");

    // In order: no "-", no options at the end, a mount number that is no number, and a device
    // without its minor number. The loop takes copies because the list's strings are const and the
    // parser is given writable text.
    for (std::string broken : {std::string("1 0 254:1 / / rw ext4 /dev/vda1 rw"), std::string("1 0 254:1 / / rw - ext4"),
                               std::string("x 0 254:1 / / rw - ext4 /dev/vda1 rw"), std::string("1 0 254 / / rw - e s o")}) {
        EXPECT_FALSE(parse_mount_line(broken.data(), parsed)) << broken;
    }
}

// A mount table in a file of its own, read into a room of a given size.
class MountTableFile : public testing::Test {
protected:
    // Opening with "w" empties the file first, so a test can write one table after another. A
    // failed ASSERT_NE returns from this method only, not from the test that called it.
    void write(const std::string& text)
    {
        std::FILE* const file = std::fopen(path_.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
    // The room gets exactly the size asked for and is cleared of the last line read. It is a
    // member so that it still stands when a test looks at the found line; the next call overwrites
    // it.
    int find(std::uint64_t mount, dev_t device, std::size_t room_size, MountLine& found)
    {
        room_.assign(room_size, '\0');
        return find_mount_line(path_.c_str(), mount, device, room_, found);
    }
    void TearDown() override { ::unlink(path_.c_str()); }
    // The process number keeps test programs running at the same time from writing each other's
    // table.
    std::string path_ = testing::TempDir() + "mountinfo-" + std::to_string(::getpid());
    std::vector<char> room_;
};

// The lengths count the line end, and the room sizes in the cases below depend on them. Changing a
// line's text means working those sizes out again.
const std::string kLine1 = "1 0 254:1 / / rw - ext4 /dev/vda1 rw\n";                                 // 37 bytes
const std::string kLine30 = "30 1 0:30 / /tmp rw - tmpfs tmpfs rw\n";                                // 37 bytes
const std::string kLine40 = "40 30 0:40 / /tmp/m rw - overlay overlay rw,lowerdir=/tmp/l\n";          // 60 bytes
const std::string kLong50 = "50 1 0:50 / /x rw - overlay overlay rw,lowerdir=/" + std::string(200, 'a') + "\n";

TEST_F(MountTableFile, FindsTheMountsLine)
{
    // A room of 40 bytes takes the first line's 37 and only 3 of the second, which has to be
    // finished by another read. The third line needs 60 bytes, so 59 is one too few. Where a line
    // was too long and no other matched, the answer is E2BIG and not ENOENT, as the skipped line
    // may have been the one sought; a match elsewhere in the table still gives 0.
    const struct {
        const char* name;
        std::string table;
        std::size_t room;
        std::uint64_t mount; // sought by number, or by `device` where 0
        dev_t device;
        int result;
        const char* mount_point; // of the line found
    } cases[] = {
        {"by number", kLine1 + kLine30 + kLine40, 1 << 16, 40, 0, 0, "/tmp/m"},
        {"by device where no number is known", kLine1 + kLine30 + kLine40, 1 << 16, 0, makedev(0, 30), 0, "/tmp"},
        {"a number not there", kLine1 + kLine30 + kLine40, 1 << 16, 41, 0, ENOENT, nullptr},
        {"a device not there", kLine1 + kLine30 + kLine40, 1 << 16, 0, makedev(0, 41), ENOENT, nullptr},
        {"a line read in two parts", kLine1 + kLine30 + kLine40, 40, 0, makedev(0, 30), 0, "/tmp"},
        {"a line that just fits the room, line end and all", kLine1 + kLine30 + kLine40, 60, 40, 0, 0, "/tmp/m"},
        {"a line one byte too long for the room", kLine1 + kLine30 + kLine40, 59, 40, 0, E2BIG, nullptr},
        {"not there, after a line too long", kLine1 + kLine30 + kLine40, 59, 41, 0, E2BIG, nullptr},
        {"the line after one too long, read whole", kLong50 + kLine30, 64, 30, 0, 0, "/tmp"},
        {"the line too long itself", kLong50 + kLine30, 64, 50, 0, E2BIG, nullptr},
        {"found before a line too long", kLine30 + kLong50, 64, 30, 0, 0, "/tmp"},
        {"a line without all its fields is the mount's", kLine1 + "40 30 0:40 /\n", 1 << 16, 40, 0, 0, ""},
        {"a line whose device cannot be read is none", kLine1 + "40 30 zz / /tmp/m rw - tmpfs t rw\n", 1 << 16, 40, 0, ENOENT,
         nullptr},
        {"the same number in another field", "7 40 0:40 / /a rw - tmpfs t rw\n", 1 << 16, 40, 0, ENOENT, nullptr},
        {"an empty table", "", 1 << 16, 1, 0, ENOENT, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.table);
        // A new MountLine for each case, so that no field left by an earlier one can pass the
        // checks.
        MountLine found;
        ASSERT_EQ(find(c.mount, c.device, c.room, found), c.result);
        if (c.result != 0) continue;
        EXPECT_STREQ(found.mount_point, c.mount_point);
        // Only the key that was sought by is compared, since the cases leave the other at 0.
        if (c.mount != 0) {
            EXPECT_EQ(found.mount, c.mount);
        } else {
            EXPECT_EQ(found.device, c.device);
        }
    }
    write(kLine1 + kLine30 + kLine40);
    MountLine found;
    ASSERT_EQ(find(40, 0, 1 << 16, found), 0);
    EXPECT_STREQ(found.kind, "overlay");
    EXPECT_STREQ(found.options, "rw,lowerdir=/tmp/l");
    EXPECT_EQ(found.device, makedev(0, 40));
}

// A table that cannot be read: its errno value, and no descriptor left open.
TEST_F(MountTableFile, TablesThatCannotBeRead)
{
    MountLine found;
    const std::string folder = path_ + "-folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    room_.assign(64, '\0');
    // Linux opens a folder for reading but fails the read with EISDIR, so this takes the path
    // where a descriptor is already open when the error comes.
    EXPECT_EQ(find_mount_line(folder.c_str(), 40, 0, room_, found), EISDIR) << "a folder";
    ::rmdir(folder.c_str());
    EXPECT_EQ(find_mount_line((path_ + "-none").c_str(), 40, 0, room_, found), ENOENT) << "a table that is not there";

    // Written before the limits below are set, as fopen needs a descriptor too.
    write(kLine1 + kLine30 + kLine40);
    {
        const FewDescriptors none(0);
        ASSERT_TRUE(none.set());
        EXPECT_EQ(find(40, 0, 1 << 16, found), EMFILE) << "no descriptor left";
    }
    {
        const FewDescriptors one(1);
        ASSERT_TRUE(one.set());
        // Two lookups on one descriptor, the first ending in a match and the second at the end of
        // the table. If the first left its descriptor open, the second would give EMFILE instead
        // of ENOENT.
        for (const std::uint64_t mount : {40U, 41U}) {
            EXPECT_EQ(find(mount, 0, 1 << 16, found), mount == 40 ? 0 : ENOENT) << "one descriptor is enough, mount " << mount;
        }
    }
}

struct Layers {
    const char* options;
    std::vector<std::string> names; // "+" before a layer that holds data only, "^" before the upper one
};

TEST(OverlayOptions, Layers)
{
    // A single colon parts layers, "\:" is a colon in a name, and after "::" come the layers that
    // hold data only. A workdir is no layer, and an empty list or a colon at the end adds no empty
    // name.
    const Layers cases[] = {
        {"rw,lowerdir=/a:/b,upperdir=/u,workdir=/w", {"/a", "/b", "^/u"}},
        {"lowerdir=/with\\:colon:/b", {"/with:colon", "/b"}},
        {"lowerdir=/a\\054b,upperdir=/u\\040v", {"/a,b", "^/u v"}},
        {"lowerdir=/back\\\\slash", {"/back\\slash"}},
        {"lowerdir=/meta::/data1:/data2", {"/meta", "+/data1", "+/data2"}},
        {"lowerdir+=/x,lowerdir+=/y,datadir+=/z", {"/x", "/y", "+/z"}},
        {"lowerdir=relative:/b", {"relative", "/b"}},
        {"upperdir=/u:v", {"^/u:v"}}, // only a lowerdir list is parted by colons
        {"lowerdir=", {}},
        {"rw,xino=on,metacopy=on", {}},
        {"lowerdir=/a:", {"/a"}},
    };
    for (const Layers& c : cases) {
        // A writable copy of the literal, declared before the reader that works on it so that it
        // outlives it.
        std::string options = c.options;
        OverlayLayers layers(options.data());
        std::vector<std::string> names;
        for (OverlayLayer layer; layers.next(layer);) {
            names.push_back(std::string(layer.data_only ? "+" : "") + (layer.upper ? "^" : "") + layer.name);
        }
        EXPECT_EQ(names, c.names) << c.options;
    }
}

// Where a mount's file is in the folder the mount shows.
TEST(MountTable, PathsBehindAMount)
{
    struct Case {
        const char* path;
        const char* mount_point;
        const char* behind;
        const char* joined; // nullptr: not under the mount
    };
    // The mount point must end where a part of the path ends: "/m/bfx/f" begins with the text
    // "/m/bf" but is not under it. A slash at the end of either folder, or a folder that is "/"
    // itself, must not give a doubled slash.
    const Case cases[] = {
        {"/m/bf/f", "/m/bf", "/srv/real", "/srv/real/f"},
        {"/m/bf", "/m/bf", "/srv/real", "/srv/real"},
        {"/m/bf/a/b", "/m/bf/", "/srv/real/", "/srv/real/a/b"},
        {"/x", "/", "/srv/real", "/srv/real/x"},
        {"/", "/", "/srv/real", "/srv/real"},
        {"/m/bf/f", "/m/bf", "/", "/f"},
        {"/m/bf", "/m/bf", "/", "/"},
        {"/m/bfx/f", "/m/bf", "/srv/real", nullptr},
        {"/m/b", "/m/bf", "/srv/real", nullptr},
        {"/other/f", "/m/bf", "/srv/real", nullptr},
    };
    for (const Case& c : cases) {
        char joined[64] = "";
        const bool under = path_behind(c.path, c.mount_point, c.behind, joined, sizeof joined);
        EXPECT_EQ(under, c.joined != nullptr) << c.path << " on " << c.mount_point;
        if (c.joined != nullptr) {
            EXPECT_STREQ(joined, c.joined) << c.path << " on " << c.mount_point;
        }
    }
    // "/srv/real/file" needs 15 bytes with its end, while "/srv/real/f" needs just the 12 there
    // are.
    char small[12];
    EXPECT_FALSE(path_behind("/m/bf/file", "/m/bf", "/srv/real", small, sizeof small)) << "too long for its room";
    EXPECT_TRUE(path_behind("/m/bf/f", "/m/bf", "/srv/real", small, sizeof small));
}

} // namespace

namespace {

// A path joined behind a mount fills its room up to its last byte, the '\0'
// included, and never past it.
TEST(MountTable, PathsBehindAMountAtTheEdgeOfTheirRoom)
{
    char room[12];
    EXPECT_TRUE(path_behind("/m/bf/f", "/m/bf", "/srv/real", room, sizeof room)) << "11 bytes and its end in 12";
    EXPECT_STREQ(room, "/srv/real/f");
    // The size passed is one less than the array's, so a write past the stated room would still
    // land inside the array; the test relies on the returned false.
    EXPECT_FALSE(path_behind("/m/bf/f", "/m/bf", "/srv/real", room, sizeof room - 1)) << "11 bytes and its end in 11";
}

} // namespace
