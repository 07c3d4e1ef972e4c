// End-to-end cases of aliases of one file that the device and inode numbers
// alone do not reveal: overlays, loop devices and their partitions, block
// devices as standard output. Those that need root skip without it.
#include "end_to_end_posix.hpp"
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace program_run;
using namespace end_to_end_posix;

// A file seen through an overlay has two names on two devices: the merged one
// and the one in its layer, with the inode number of the file beneath (or that
// number with the layer in its top bits, xino), also once copied up in part
// (metacopy), even once the file beneath has grown and only that number still
// names it. Either as the output of the other is refused before anything is
// cut, and so is a loop device on the layer's file or on the merged name; two
// different files convert.
TEST(EndToEndAliases, OverlayLayerAndMergedNamesOfOneFile)
{
    if (const auto why = cannot_run({.posix = "POSIX file systems", .root = "mounting an overlay needs root"})) GTEST_SKIP() << *why;
    struct Setup {
        const char* name;
        const char* options;        // beyond the layers
        bool lower_on_own_file_system; // an ext4 image of its own, so the layers are on two file systems
        bool chmod_merged;          // copies the attributes up alone, with metacopy
        bool link_and_touch;        // a second name of lower/f, and new times for merged/f: the overlay
                                    // then shows the upper file's number and times, none of the data's
        bool grow_lower;            // lower/f grown once its attributes are copied up: the overlay shows
                                    // the copy's size and birth time, and only the number is lower/f's
    };
    const Setup setups[] = {
        {"OneFileSystem", "", false, false, false, false},
        {"TwoFileSystemsWithXino", ",xino=on", true, false, false, false},
        {"Metacopy", ",metacopy=on", false, true, false, false},
        {"MetacopyOfAFileWithTwoNames", ",metacopy=on,index=off", false, true, true, false},
        {"MetacopyOfAGrownFileOnTwoFileSystems", ",xino=on,metacopy=on", true, true, false, true},
    };
    struct Pair {
        const char* input;
        const char* output;
        const char* console;
    };
    const Pair pairs[] = {
        {"merged/f", "lower/f", "create Error OutFile\n"}, // a file of the lower layer
        {"upper/k", "merged/k", "create Error OutFile\n"}, // a file of the upper layer, both ways
        {"merged/h", "upper/h", "create Error OutFile\n"},
        {"merged/c", "upper/c", "create Error OutFile\n"}, // a file copied up from the lower layer, both ways
        {"upper/c", "merged/c", "create Error OutFile\n"},
        {"merged/e", "lower/e", "create Error OutFile\n"}, // empty, though a writer may fill it
        {"merged/a", "lower/b", "Source eof\n"},           // two files
    };
    for (const Setup& setup : setups) {
        SCOPED_TRACE(setup.name);
        Folder folder;
        Mounts mounts;
        for (const char* dir : {"lower", "upper", "work", "merged"}) mkdir((folder / dir).c_str(), 0755);
        if (setup.lower_on_own_file_system) {
            command_output("truncate -s 16M '" + folder / "lower.img" + "'");
            if (!command_output("mkfs.ext4 -q '" + folder / "lower.img" + "'") ||
                !mounts.mount("-o loop '" + folder / "lower.img" + "'", folder / "lower")) {
                GTEST_SKIP() << "no ext4 image could be made and mounted (mkfs.ext4, mount -o loop)";
            }
        }
        std::map<std::string, std::string> layers = {{"lower/f", sample(1000)}, {"lower/a", "abc"},
                                                     {"lower/c", sample(3000)}, {"upper/k", sample(70000)},
                                                     {"upper/h", "upper h"}, {"lower/e", ""}};
        for (const auto& [name, content] : layers) folder.write(name, content);
        if (setup.link_and_touch) {
            ASSERT_EQ(link((folder / "lower/f").c_str(), (folder / "lower/f.link").c_str()), 0);
            layers["lower/f.link"] = layers["lower/f"];
        }
        const std::string layer_options = "lowerdir=" + folder / "lower" + ",upperdir=" + folder / "upper" +
                                          ",workdir=" + folder / "work" + setup.options;
        if (!mounts.mount("-t overlay overlay -o '" + layer_options + "'", folder / "merged")) {
            GTEST_SKIP() << "no overlay could be mounted with " << layer_options;
        }
        if (setup.chmod_merged) {
            ASSERT_EQ(chmod((folder / "merged/f").c_str(), 0600), 0);
        }
        if (setup.grow_lower) {
            layers["lower/f"] += "grown";
            folder.write("lower/f", layers["lower/f"]);
        }
        if (setup.link_and_touch) {
            const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, (folder / "merged/f").c_str(), long_ago, 0), 0);
        }
        // Opened for writing, a file of the lower layer is copied up.
        close(open((folder / "merged/c").c_str(), O_WRONLY | O_CLOEXEC));
        layers["upper/c"] = layers["lower/c"];
        std::vector<Pair> setup_pairs(std::begin(pairs), std::end(pairs));
        // With metacopy the upper layer holds the attributes of "f" alone, its data still below.
        if (setup.chmod_merged) setup_pairs.push_back({"merged/f", "upper/f", "create Error OutFile\n"});

        for (const Pair& pair : setup_pairs) {
            SCOPED_TRACE(std::string(pair.input) + " to " + pair.output);
            const Result result = run("varnock", {pair.input, pair.output}, folder);
            EXPECT_EQ(result.out, pair.console);
            EXPECT_EQ(result.status, 0);
            for (const auto& [name, content] : layers) {
                if (name.rfind("upper/", 0) == 0) {
                    EXPECT_TRUE(folder.read("merged/" + name.substr(6)) == content) << name << " changed";
                }
                EXPECT_TRUE(folder.read(name) == content) << name << " changed";
            }
            EXPECT_TRUE(folder.read("merged/f") == layers["lower/f"]) << "merged/f changed";
        }
        EXPECT_EQ(folder.read("lower/b"), "61 62 63 ");

        // A loop device on a file of a layer, as the output of the merged
        // name: the loop device holds the file behind the input's name.
        LoopDevice loop(folder / "lower/f");
        if (loop.attached()) {
            EXPECT_EQ(run("varnock", {"merged/f", loop.path()}, folder).out, "create Error InFile\n");
            ASSERT_TRUE(loop.detach());
            EXPECT_TRUE(folder.read("lower/f") == layers["lower/f"]) << "lower/f changed through its loop device";
        }
        // A loop device on a file's merged name, and the file's name in its layer, either way round; a
        // file into a loop device on another converts.
        LoopDevice on_merged(folder / "merged/k");
        if (on_merged.attached()) {
            // upper/k is held open by the overlay, for the loop device on its merged name: refused as the
            // input, as a file another program has open is.
            EXPECT_EQ(run("varnock", {"upper/k", on_merged.path()}, folder).out, "create Error InFile\n");
            EXPECT_EQ(run("varnock", {on_merged.path(), "upper/k"}, folder).out, "create Error OutFile\n");
            EXPECT_TRUE(folder.read("upper/k") == layers["upper/k"]) << "upper/k changed through a loop device";
            // lower/b is made later than the layers' files: files made within one tick of the clock
            // show the same birth time, and are taken for one.
            EXPECT_EQ(run("varnock", {"lower/b", on_merged.path()}, folder).out, "Source eof\n");
            ASSERT_TRUE(on_merged.detach());
            EXPECT_EQ(folder.read("upper/k").value_or("").substr(0, 9), "36 31 20 ");
        }
    }
}

// An overlay stacked on another's upper layer, whose file there holds the
// attributes alone: the merged file's data is still the lowest layer's file,
// and neither that file nor the middle one may be its output.
TEST(EndToEndAliases, StackedOverlays)
{
    if (const auto why = cannot_run({.posix = "POSIX file systems", .root = "mounting an overlay needs root"})) GTEST_SKIP() << *why;
    Folder folder;
    Mounts mounts;
    for (const char* dir : {"lower", "upper", "work", "upper2", "work2", "merged", "merged2"}) {
        mkdir((folder / dir).c_str(), 0755);
    }
    const std::string data = sample(5000);
    folder.write("lower/f", data);
    const std::string first = "lowerdir=" + folder / "lower" + ",upperdir=" + folder / "upper" +
                              ",workdir=" + folder / "work" + ",metacopy=on";
    if (!mounts.mount("-t overlay overlay -o '" + first + "'", folder / "merged")) {
        GTEST_SKIP() << "no overlay could be mounted with " << first;
    }
    ASSERT_EQ(chmod((folder / "merged/f").c_str(), 0600), 0); // upper/f: attributes alone
    ASSERT_EQ(umount((folder / "merged").c_str()), 0);
    const std::string second = "lowerdir=" + folder / "upper" + ":" + folder / "lower" + ",upperdir=" +
                               folder / "upper2" + ",workdir=" + folder / "work2" + ",metacopy=on";
    if (!mounts.mount("-t overlay overlay -o '" + second + "'", folder / "merged2")) {
        GTEST_SKIP() << "no overlay could be mounted with " << second;
    }
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (folder / "merged2/f").c_str(), long_ago, 0), 0);

    const Result lowest = run("varnock", {"merged2/f", "lower/f"}, folder);
    const Result middle = run("varnock", {"merged2/f", "upper/f"}, folder);

    EXPECT_EQ(lowest.out, "create Error OutFile\n");
    EXPECT_EQ(middle.out, "create Error OutFile\n");
    EXPECT_TRUE(folder.read("lower/f") == data) << "the lowest layer's file changed";
    EXPECT_TRUE(folder.read("merged2/f") == data) << "the merged file changed";
}

// Two files of two fresh file systems may well share their inode number and
// times: they are still two files, and standard output on one of them is not
// taken for the other.
TEST(EndToEndAliases, TwinFilesOfTwoFileSystemsAreTwoFiles)
{
    if (const auto why = cannot_run({.posix = "POSIX file systems", .root = "mounting needs root"})) GTEST_SKIP() << *why;
    Folder folder;
    Mounts mounts;
    for (const char* dir : {"a", "b"}) {
        mkdir((folder / dir).c_str(), 0755);
        if (!mounts.mount("-t tmpfs twin", folder / dir)) GTEST_SKIP() << "no tmpfs could be mounted";
    }
    command_output("cd '" + folder.path() + "' && : > a/f && : > b/f");
    folder.write("in", "xyz");

    const Result refused_or_not = run("varnock", {"a/f", "b/f"}, folder);
    Child child;
    child.stdout_file = folder / "a/f";
    child.stdout_flags = O_WRONLY | O_APPEND;
    const Result through_standard_output = run("varnock", {"in", "b/f"}, folder, {}, child);

    EXPECT_EQ(refused_or_not.out, "Source eof\n");
    EXPECT_EQ(through_standard_output.status, 0);
    EXPECT_EQ(folder.read("b/f"), "78 79 7A ");
    EXPECT_EQ(folder.read("a/f"), "Source eof\n");
}

// A loop device reads and writes the file behind it: the device as the input
// of that file, or the file as the input of the device, is refused, the file
// untouched.
TEST(EndToEndAliases, LoopDeviceAndItsBackingFile)
{
    if (const auto why = cannot_run({.posix = "POSIX devices", .root = "attaching a loop device needs root"})) GTEST_SKIP() << *why;
    Folder folder;
    const std::string image = sample(64 * 1024);
    folder.write("img.bin", image);
    LoopDevice loop(folder / "img.bin");
    if (!loop.attached()) GTEST_SKIP() << "no loop device could be attached (losetup -f)";
    const std::string device = loop.path();

    // The loop device holds its file open: as the input, that file is refused
    // as a file another program has open is.
    for (const auto& [input, output] : {std::pair{device, std::string("img.bin")}, {"img.bin", device}}) {
        SCOPED_TRACE(input + " to " + output);
        const Result result = run("varnock", {input, output}, folder);
        EXPECT_EQ(result.out, input == "img.bin" ? "create Error InFile\n" : "create Error OutFile\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(folder.read("img.bin") == image) << "the backing file must never change";
    }
}

// The partitions of a loop device are parts of the disk and of the file
// behind it: none of them is the output of another, the file untouched; two
// partitions of one disk are two files.
TEST(EndToEndAliases, PartitionsOfALoopDevice)
{
    if (const auto why = cannot_run({.posix = "POSIX devices", .root = "attaching a loop device needs root"})) GTEST_SKIP() << *why;
    Folder folder;
    // A disk of 8 MiB: a partition table, then partitions at sectors 2048 (3 MiB) and 8192 (4 MiB).
    std::string image = sample(8 * 1024 * 1024);
    const auto entry = [&](std::size_t at, std::uint32_t start, std::uint32_t sectors) {
        const std::string fields = std::string("\0\0\0\0\x83\0\0\0", 8);
        image.replace(at, 8, fields);
        for (int i = 0; i < 4; ++i) {
            image[at + 8 + static_cast<std::size_t>(i)] = static_cast<char>(start >> (8 * i));
            image[at + 12 + static_cast<std::size_t>(i)] = static_cast<char>(sectors >> (8 * i));
        }
    };
    image.replace(446, 64, std::string(64, '\0'));
    entry(446, 2048, 6144);
    entry(462, 8192, 8192);
    image[510] = '\x55';
    image[511] = '\xAA';
    folder.write("disk.img", image);
    LoopDevice loop(folder / "disk.img");
    if (!loop.attached()) GTEST_SKIP() << "no loop device could be attached (losetup -f)";
    const std::string device = loop.path();
    // Device nodes of the partitions, made here: a machine without udev makes none.
    const std::string disk_name = device.substr(device.rfind('/') + 1);
    command_output("partx -a '" + device + "'");
    for (const char* number : {"1", "2"}) {
        const std::optional<std::string> numbers =
            command_output("cat /sys/block/" + disk_name + "/" + disk_name + "p" + number + "/dev");
        if (!numbers) GTEST_SKIP() << "the partitions of the loop device did not show (partx -a)";
        const std::string node = folder / (std::string("part") + number);
        if (!command_output("mknod '" + node + "' b " + numbers->substr(0, numbers->find(':')) + " " +
                            numbers->substr(numbers->find(':') + 1))) {
            GTEST_SKIP() << "mknod of a block device node failed";
        }
    }

    struct Pair {
        std::string input;
        std::string output;
    };
    for (const Pair& pair : {Pair{"disk.img", "part1"}, {"part1", "disk.img"}, {device, "part1"}, {"part1", device}}) {
        SCOPED_TRACE(pair.input + " to " + pair.output);
        const Result result = run("varnock", {pair.input, pair.output}, folder);
        // The image is held open by its loop device: refused as the input.
        EXPECT_EQ(result.out, pair.input == "disk.img" ? "create Error InFile\n" : "create Error OutFile\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(folder.read("disk.img") == image) << "the disk must never change";
    }
    // The texts of 3 MiB do not fit in 4 MiB: a full device, and nothing of the first partition changed.
    const Result apart = run("varnock", {"part1", "part2"}, folder);
    EXPECT_EQ(apart.out, "28 \nWrite error");
    const std::optional<std::string> after = folder.read("disk.img");
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->substr(0, 8192 * 512) == image.substr(0, 8192 * 512));
}

// A block device as standard output is held for the run like any output: a
// second run naming it is refused while the first runs.
TEST(EndToEndAliases, BlockDeviceAsStandardOutputIsHeld)
{
    if (const auto why = cannot_run({.posix = "POSIX devices", .root = "attaching a loop device needs root"})) GTEST_SKIP() << *why;
    Folder folder;
    folder.write("disk.img", std::string(64 * 1024, '\0'));
    folder.write("second", "abc");
    LoopDevice loop(folder / "disk.img");
    if (!loop.attached()) GTEST_SKIP() << "no loop device could be attached (losetup -f)";
    const std::string device = loop.path();
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    const int feed = open((folder / "fifo").c_str(), O_RDWR | O_CLOEXEC);
    const int disk = open(device.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    ASSERT_GE(disk, 0);
    Child child;
    child.stdout_fd = disk;
    // The first run waits for its input, holding the device it writes.
    const Running first = start("varnock", {"fifo", "/dev/stdout"}, folder.path(), {}, child);
    ASSERT_TRUE(eventually([&] { return holds_lock(first.pid, device); })) << "the first run held no device in 30 s";

    const Result second = run("varnock", {"second", device}, folder);
    ASSERT_EQ(write(feed, "xyz", 3), 3);
    close(feed);
    const Result first_result = finish(first);
    // The message the first run wrote after its value texts (which it wrote
    // out itself) may still be in the device's cache: written out before the
    // image is read.
    ASSERT_EQ(fsync(disk), 0);
    close(disk);

    EXPECT_EQ(second.out, "create Error OutFile\n");
    EXPECT_EQ(first_result.status, 0);
    const std::optional<std::string> image = folder.read("disk.img");
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->substr(0, 20), "78 79 7A Source eof\n");
}

} // namespace
