// End-to-end cases that only a POSIX system has: aliases of one file that the
// device and inode numbers alone do not reveal (overlays, loop devices), the
// standard descriptors as they come from a shell or a service manager, and
// signals before any file is opened. Those that need root skip without it.
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using namespace program_run;

std::string sample(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 37 + 11);
    return bytes;
}

bool skip_off_posix() { return on_windows(); }

// --- Aliases -------------------------------------------------------------------

// Mounts with mount(8) and unmounts in reverse order at the end.
class Mounts {
public:
    // `from`: the folder mount(8) runs in, for names relative to it.
    bool mount(const std::string& arguments, const std::string& target, const std::string& from = ".")
    {
        if (!command_output("cd '" + from + "' && mount " + arguments + " '" + target + "'")) return false;
        targets_.push_back(target);
        return true;
    }
    ~Mounts()
    {
        for (auto target = targets_.rbegin(); target != targets_.rend(); ++target) {
            command_output("umount '" + *target + "'");
        }
    }

private:
    std::vector<std::string> targets_;
};

// A file seen through an overlay has two names on two devices: the merged one
// and the one in its layer, with the inode number of the file beneath (or that
// number with the layer in its top bits, xino), also once copied up in part
// (metacopy), even once the file beneath has grown and only that number still
// names it. Either as the output of the other is refused before anything is
// cut, and so is a loop device on the layer's file or on the merged name; two
// different files convert.
TEST(EndToEndAliases, OverlayLayerAndMergedNamesOfOneFile)
{
    if (skip_off_posix()) GTEST_SKIP() << "POSIX file systems";
    if (geteuid() != 0) GTEST_SKIP() << "mounting an overlay needs root";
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

        // A loop device on a file of a layer, as the output of the merged name.
        LoopDevice loop(folder / "lower/f");
        if (loop.attached()) {
            EXPECT_EQ(run("varnock", {"merged/f", loop.path()}, folder).out, "create Error OutFile\n");
            ASSERT_TRUE(loop.detach());
            EXPECT_TRUE(folder.read("lower/f") == layers["lower/f"]) << "lower/f changed through its loop device";
        }
        // A loop device on a file's merged name, and the file's name in its layer, either way round; a
        // file into a loop device on another converts.
        LoopDevice on_merged(folder / "merged/k");
        if (on_merged.attached()) {
            EXPECT_EQ(run("varnock", {"upper/k", on_merged.path()}, folder).out, "create Error OutFile\n");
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
    if (skip_off_posix()) GTEST_SKIP() << "POSIX file systems";
    if (geteuid() != 0) GTEST_SKIP() << "mounting an overlay needs root";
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
    if (skip_off_posix()) GTEST_SKIP() << "POSIX file systems";
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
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
    if (skip_off_posix()) GTEST_SKIP() << "POSIX devices";
    if (geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
    Folder folder;
    const std::string image = sample(64 * 1024);
    folder.write("img.bin", image);
    LoopDevice loop(folder / "img.bin");
    if (!loop.attached()) GTEST_SKIP() << "no loop device could be attached (losetup -f)";
    const std::string device = loop.path();

    for (const auto& [input, output] : {std::pair{device, std::string("img.bin")}, {"img.bin", device}}) {
        SCOPED_TRACE(input + " to " + output);
        const Result result = run("varnock", {input, output}, folder);
        EXPECT_EQ(result.out, "create Error OutFile\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(folder.read("img.bin") == image) << "the backing file must never change";
    }
}

// The partitions of a loop device are parts of the disk and of the file
// behind it: none of them is the output of another, the file untouched; two
// partitions of one disk are two files.
TEST(EndToEndAliases, PartitionsOfALoopDevice)
{
    if (skip_off_posix()) GTEST_SKIP() << "POSIX devices";
    if (geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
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
        EXPECT_EQ(result.out, "create Error OutFile\n");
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
    if (skip_off_posix()) GTEST_SKIP() << "POSIX devices";
    if (geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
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
    usleep(300000);

    const Result second = run("varnock", {"second", device}, folder);
    ASSERT_EQ(write(feed, "xyz", 3), 3);
    close(feed);
    const Result first_result = finish(first);
    close(disk);

    EXPECT_EQ(second.out, "create Error OutFile\n");
    EXPECT_EQ(first_result.status, 0);
    const std::optional<std::string> image = folder.read("disk.img");
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->substr(0, 20), "78 79 7A Source eof\n");
}

// --- Storage stacks: a file and what holds it --------------------------------

// The device numbers of a block device node, as mknod takes them.
std::string device_numbers(const std::string& node)
{
    struct stat status{};
    if (stat(node.c_str(), &status) != 0) return "";
    return std::to_string(major(status.st_rdev)) + " " + std::to_string(minor(status.st_rdev));
}

// A file in a file system and what that file system is stored in: the image,
// the device mounted from it, a second loop device on it; a loop device on a
// second node of another, a loop device on a loop device, a link to a file not
// made yet in the image. A run whose output
// is, holds or is held by its input is refused before anything is written,
// in both directions; files that share only a file system, a loop device that
// holds nothing of the input, or one on the bytes of an image next to the
// input's, still convert.
TEST(EndToEndStorage, FileAndWhatHoldsIt)
{
    if (skip_off_posix()) GTEST_SKIP() << "POSIX devices";
    if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    Folder folder;
    command_output("truncate -s 8M '" + folder / "disk.img" + "'");
    if (!command_output("mkfs.ext4 -q '" + folder / "disk.img" + "'")) GTEST_SKIP() << "no mkfs.ext4";
    const std::string a_image = sample(1024 * 1024);
    const std::string f_image = sample(1024 * 1024 + 512);
    folder.write("a.img", a_image);
    folder.write("f.img", f_image);
    folder.write("free.img", std::string(1024 * 1024, '\0'));
    folder.write("parts.img", std::string(64 * 1024, '\0'));
    folder.write("small", "abc");
    // Made before the mount and detached after it is undone: the guards end in reverse order.
    LoopDevice disk(folder / "disk.img");
    LoopDevice second(folder / "disk.img");
    LoopDevice a(folder / "a.img");
    LoopDevice f(folder / "f.img");
    LoopDevice free(folder / "free.img");
    // Two loop devices on one image, on its first 1024 bytes and on all the rest.
    LoopDevice low(folder / "parts.img", "--sizelimit 1024");
    LoopDevice high(folder / "parts.img", "--offset 1024");
    if (!disk.attached() || !second.attached() || !a.attached() || !f.attached() || !free.attached() ||
        !low.attached() || !high.attached()) {
        GTEST_SKIP() << "no loop devices could be attached (losetup -f)";
    }
    if (!command_output("mknod '" + folder / "a-node" + "' b " + device_numbers(a.path()))) {
        GTEST_SKIP() << "mknod of a block device node failed";
    }
    // A loop device whose file has no name left: it is known by its numbers alone.
    ASSERT_EQ(unlink((folder / "free.img").c_str()), 0);
    LoopDevice on_node(folder / "a-node");
    LoopDevice on_loop(f.path());
    if (!on_node.attached() || !on_loop.attached()) GTEST_SKIP() << "no loop device on a device node could be attached";
    Mounts mounts;
    mkdir((folder / "mnt").c_str(), 0755);
    if (!mounts.mount("'" + disk.path() + "'", folder / "mnt")) GTEST_SKIP() << "the ext4 image could not be mounted";
    const std::string input = sample(100000);
    folder.write("mnt/in", input);
    folder.write("mnt/inner.img", std::string(64 * 1024, '\0'));
    command_output("sync");
    // A loop device on a file of the mounted image: two images deep.
    LoopDevice inner(folder / "mnt/inner.img");
    if (!inner.attached()) GTEST_SKIP() << "no loop device could be attached (losetup -f)";
    // A symbolic link to a file not made yet: written through, it would make that file in the image.
    ASSERT_EQ(symlink("mnt/out", (folder / "to-nothing").c_str()), 0);

    struct Case {
        std::string name;
        std::string input;
        std::string output;
        bool converts;
    };
    const Case cases[] = {
        {"the image holding the input's file system", "mnt/in", "disk.img", false},
        {"a second loop device on that image", "mnt/in", second.path(), false},
        {"the mounted device itself", "mnt/in", disk.path(), false},
        {"a mounted device, whatever the input", "small", disk.path(), false},
        {"a new file in the image being read", "disk.img", "mnt/out", false},
        {"a link to nothing yet, in the image being read", "disk.img", "to-nothing", false},
        {"a loop device on a second node of the input device", a.path(), on_node.path(), false},
        {"a device whose second node a loop device reads", on_node.path(), a.path(), false},
        {"a loop device on a loop device of the input", "f.img", on_loop.path(), false},
        {"the file beneath a loop device on a loop device", on_loop.path(), "f.img", false},
        {"the image beneath a loop device on a file of its file system", inner.path(), "disk.img", false},
        {"a file of the image into another file system", "mnt/in", "out.txt", true},
        {"a file into a loop device that holds nothing of it", "mnt/in", free.path(), true},
        {"a loop device into one on the next bytes of its image", low.path(), high.path(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.input + " to " + c.output);
        const Result result = run("varnock", {c.input, c.output}, folder);
        EXPECT_EQ(result.out, c.converts ? "Source eof\n" : "create Error OutFile\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(folder.read("mnt/in") == input) << "the file in the image changed";
    }
    EXPECT_FALSE(folder.read("mnt/out").has_value()) << "a file was made in the image being read";
    EXPECT_TRUE(same_text(folder.read("out.txt").value_or(""), as_hexadecimal(input)));

    ASSERT_TRUE(high.detach());
    ASSERT_TRUE(low.detach());
    EXPECT_TRUE(same_text(folder.read("parts.img").value_or("").substr(1024, 3 * 1024), as_hexadecimal(std::string(1024, '\0'))));
    ASSERT_TRUE(on_loop.detach());
    ASSERT_TRUE(on_node.detach());
    ASSERT_TRUE(a.detach());
    ASSERT_TRUE(f.detach());
    EXPECT_TRUE(folder.read("a.img") == a_image) << "the device read through its second node changed";
    EXPECT_TRUE(folder.read("f.img") == f_image) << "the file beneath two loop devices changed";
    ASSERT_TRUE(inner.detach());
    ASSERT_TRUE(command_output("umount '" + folder / "mnt" + "'").has_value());
    ASSERT_TRUE(second.detach());
    ASSERT_TRUE(disk.detach());
    EXPECT_TRUE(command_output("e2fsck -fn '" + folder / "disk.img" + "'").has_value()) << "the image's file system is damaged";
}

// Runs `varnock INPUT OUTPUT` for each case: a refused run writes nothing and
// prints "create Error OutFile"; none changes `kept`, a file that holds the
// inputs.
struct StorageCase {
    std::string name;
    std::string input;
    std::string output;
    bool converts;
};
void expect_storage_cases(const Folder& folder, const std::vector<StorageCase>& cases, const std::string& kept)
{
    const std::optional<std::string> before = folder.read(kept);
    ASSERT_TRUE(before.has_value());
    for (const StorageCase& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.input + " to " + c.output);
        const Result result = run("varnock", {c.input, c.output}, folder);
        EXPECT_EQ(result.out, c.converts ? "Source eof\n" : "create Error OutFile\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(folder.read(kept) == before) << kept << " changed";
        if (c.converts) {
            EXPECT_TRUE(same_text(folder.read(c.output).value_or(""), as_hexadecimal(folder.read(c.input).value_or("-"))));
        }
    }
}

// An overlay's files show a device of the overlay's own, none of its layers':
// the layers its mount names are followed, each into what holds it. An
// overlay whose lower layer is in a mounted image holds its files in that
// image; one whose upper layer is there makes its new files there; an overlay
// on such an overlay too.
TEST(EndToEndStorage, OverlayLayersAndWhatHoldsThem)
{
    if (skip_off_posix()) GTEST_SKIP() << "POSIX file systems";
    // qemu-user (7.2) gives statx's mount number as 0 and knows no btrfs
    // ioctls: an emulated run refuses what it cannot see. The file layer is
    // the same on every processor, and tried by the native suites.
    if (!env_or("QV_LAUNCHER", "").empty()) GTEST_SKIP() << "the emulator hides mount numbers and btrfs ioctls";
    if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    Folder folder;
    command_output("truncate -s 8M '" + folder / "disk.img" + "'");
    if (!command_output("mkfs.ext4 -q '" + folder / "disk.img" + "'")) GTEST_SKIP() << "no mkfs.ext4";
    LoopDevice disk(folder / "disk.img");
    if (!disk.attached()) GTEST_SKIP() << "no loop device could be attached (losetup -f)";
    {
        Mounts mounts;
        for (const char* dir : {"mnt", "lower2", "upper", "work", "upper3", "work3", "upper4", "work4", "ov", "ov2", "ov3",
                                "ov4"}) {
            mkdir((folder / dir).c_str(), 0755);
        }
        if (!mounts.mount("'" + disk.path() + "'", folder / "mnt")) GTEST_SKIP() << "the ext4 image could not be mounted";
        // A layer's name with characters the mount table and the overlay's options escape.
        for (const char* dir : {"mnt/low er,1", "mnt/upper", "mnt/work", "lower3", "mnt/st", "mnt/st/lower", "mnt/st/upper",
                                "mnt/st/work"}) {
            mkdir((folder / dir).c_str(), 0755);
        }
        folder.write("mnt/st/lower/h", sample(2000));
        folder.write("mnt/low er,1/f", sample(100000));
        folder.write("mnt/low er,1/empty", "");
        folder.write("lower2/g", sample(300));
        folder.write("mnt/in", sample(5000));
        command_output("sync");
        // Lower layer in the image; upper layer in the image; the first overlay the second of two lower layers.
        const std::string layers[] = {
            "lowerdir=" + folder / "mnt/low er\\,1" + ",upperdir=" + folder / "upper" + ",workdir=" + folder / "work",
            "lowerdir=" + folder / "lower2" + ",upperdir=" + folder / "mnt/upper" + ",workdir=" + folder / "mnt/work",
            "lowerdir=" + folder / "lower3" + ":" + folder / "ov" + ",upperdir=" + folder / "upper3" +
                ",workdir=" + folder / "work3",
        };
        const char* const merged[] = {"ov", "ov2", "ov3"};
        for (int i = 0; i < 3; ++i) {
            if (!mounts.mount("-t overlay overlay -o '" + layers[i] + "'", folder / merged[i])) {
                GTEST_SKIP() << "no overlay could be mounted with " << layers[i];
            }
        }
        mkdir((folder / "ov5").c_str(), 0755);
        const std::string all_in_one = "lowerdir=" + folder / "mnt/st/lower" + ",upperdir=" + folder / "mnt/st/upper" +
                                       ",workdir=" + folder / "mnt/st/work";
        if (!mounts.mount("-t overlay overlay -o '" + all_in_one + "'", folder / "ov5")) {
            GTEST_SKIP() << "no overlay could be mounted with " << all_in_one;
        }
        // Layers named relative to the folder it was mounted from, which the mount table does not keep.
        if (!mounts.mount("-t overlay overlay -o lowerdir=lower2,upperdir=upper4,workdir=work4", folder / "ov4",
                          folder.path())) {
            GTEST_SKIP() << "no overlay could be mounted with layers named relative to its folder";
        }
        expect_storage_cases(folder,
                             {
                                 {"a file of the lower layer into the image", "ov/f", "disk.img", false},
                                 {"a file of the lower layer into the image's device", "ov/f", disk.path(), false},
                                 {"the same through an overlay on that overlay", "ov3/f", "disk.img", false},
                                 {"the image into a new file of an overlay whose upper layer is in it", "disk.img",
                                  "ov2/out", false},
                                 {"a file of the lower layer into another file system", "ov/f", "out.txt", true},
                                 {"a file of the image into another file of it, through an overlay", "mnt/in", "ov2/out",
                                  true},
                                 {"an empty file of an overlay into a new file", "ov/empty", "empty.txt", true},
                                 {"a file of an overlay whose layers are named relative to an unknown folder", "ov4/g",
                                  "out4.txt", false},
                             },
                             "mnt/low er,1/f");
        EXPECT_TRUE(folder.read("mnt/upper/out").has_value()) << "the overlay made its new file elsewhere";
        // Every layer of an overlay moved at once: no name in the mount table leads anywhere.
        ASSERT_EQ(rename((folder / "mnt/st").c_str(), (folder / "mnt/st-moved").c_str()), 0);
        expect_storage_cases(folder, {{"a file of an overlay whose layers all moved, into the image", "ov5/h", "disk.img", false}},
                             "mnt/st-moved/lower/h");
        // A layer renamed since the mount, which the mount table still names as it was.
        ASSERT_EQ(rename((folder / "mnt/low er,1").c_str(), (folder / "mnt/renamed").c_str()), 0);
        expect_storage_cases(folder, {{"a file of a renamed lower layer into the image", "ov/f", "disk.img", false}},
                             "mnt/renamed/f");
    }
    ASSERT_TRUE(disk.detach());
    EXPECT_TRUE(command_output("e2fsck -fn '" + folder / "disk.img" + "'").has_value()) << "the image's file system is damaged";
}

// A file of an overlay whose attributes alone are in a lower layer
// (metacopy) and whose data is a file of a layer that holds data only, under
// another name and with another size (a composefs image): no number, birth
// time or size links the two, so the overlay's file may be any file of that
// layer's file system.
TEST(EndToEndStorage, OverlayDataOnlyLayer)
{
    if (skip_off_posix()) GTEST_SKIP() << "POSIX file systems";
    if (geteuid() != 0) GTEST_SKIP() << "loop devices, mounts and trusted attributes need root";
    Folder folder;
    command_output("truncate -s 8M '" + folder / "data.img" + "'");
    if (!command_output("mkfs.ext4 -q '" + folder / "data.img" + "'")) GTEST_SKIP() << "no mkfs.ext4";
    LoopDevice data(folder / "data.img");
    if (!data.attached()) GTEST_SKIP() << "no loop device could be attached (losetup -f)";
    for (const char* dir : {"mnt", "meta", "upper", "work", "ov"}) mkdir((folder / dir).c_str(), 0755);
    Mounts mounts;
    if (!mounts.mount("'" + data.path() + "'", folder / "mnt")) GTEST_SKIP() << "the ext4 image could not be mounted";
    folder.write("mnt/d", sample(50001));
    usleep(50000); // made in another tick of the clock: their birth times do not link the two either
    // Attributes only: no data of its own (a file with data of its own is read as it is).
    folder.write("meta/m", "");
    const std::string meta = folder / "meta/m";
    if (truncate(meta.c_str(), 50000) != 0 || setxattr(meta.c_str(), "trusted.overlay.metacopy", "", 0, 0) != 0 ||
        setxattr(meta.c_str(), "trusted.overlay.redirect", "/d", 2, 0) != 0) {
        GTEST_SKIP() << "trusted attributes could not be set: " << std::strerror(errno);
    }
    command_output("sync");
    const std::string layers = "lowerdir=" + folder / "meta" + "::" + folder / "mnt" + ",upperdir=" + folder / "upper" +
                               ",workdir=" + folder / "work" + ",metacopy=on,redirect_dir=on";
    if (!mounts.mount("-t overlay overlay -o '" + layers + "'", folder / "ov")) {
        GTEST_SKIP() << "no overlay with a data-only layer could be mounted with " << layers;
    }
    ASSERT_TRUE(folder.read("ov/m").value_or("").substr(0, 4096) == sample(4096))
        << "the overlay does not read its data from mnt/d";
    expect_storage_cases(folder,
                         {
                             {"a file into the file that holds its data", "ov/m", "mnt/d", false},
                             {"a file into another file system", "ov/m", "out.txt", true},
                         },
                         "mnt/d");
}

// What a run learns of a mount is kept for a few mounts only: one met after
// them, whose layers are followed while a layer of it is followed into its
// own, is still followed whole. Standard output on a file of an overlay with
// seven overlays for layers meets them first; the output's overlay has
// another overlay for its lower layer, and its upper layer in the image
// being read.
TEST(EndToEndStorage, OverlaysPastWhatARunKeeps)
{
    if (skip_off_posix()) GTEST_SKIP() << "POSIX file systems";
    if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    Folder folder;
    command_output("truncate -s 8M '" + folder / "disk.img" + "'");
    if (!command_output("mkfs.ext4 -q '" + folder / "disk.img" + "'")) GTEST_SKIP() << "no mkfs.ext4";
    LoopDevice disk(folder / "disk.img");
    if (!disk.attached()) GTEST_SKIP() << "no loop device could be attached (losetup -f)";
    Mounts mounts;
    const auto overlay = [&](const std::string& layers, const std::string& at) {
        mkdir((folder / at).c_str(), 0755);
        return mounts.mount("-t overlay overlay -o '" + layers + "'", folder / at);
    };
    std::string seven;
    for (int k = 1; k <= 8; ++k) {
        const std::string name = "o" + std::to_string(k);
        for (const char* dir : {"", "/l", "/l2"}) mkdir((folder / (name + dir)).c_str(), 0755);
        folder.write(name + "/l/x", "x");
        if (!overlay("lowerdir=" + folder / (name + "/l") + ":" + folder / (name + "/l2"), name + "/m")) {
            GTEST_SKIP() << "no overlay could be mounted";
        }
        if (k <= 7) seven += (seven.empty() ? "" : ":") + folder / (name + "/m");
    }
    for (const char* dir : {"s", "s/u", "s/w", "mnt"}) mkdir((folder / dir).c_str(), 0755);
    if (!overlay("lowerdir=" + seven + ",upperdir=" + folder / "s/u" + ",workdir=" + folder / "s/w", "s/m") ||
        !mounts.mount("'" + disk.path() + "'", folder / "mnt")) {
        GTEST_SKIP() << "no overlay of overlays, or no ext4 image, could be mounted";
    }
    for (const char* dir : {"mnt/upper", "mnt/work"}) mkdir((folder / dir).c_str(), 0755);
    if (!overlay("lowerdir=" + folder / "o8/m" + ",upperdir=" + folder / "mnt/upper" + ",workdir=" + folder / "mnt/work",
                 "out")) {
        GTEST_SKIP() << "no overlay on an overlay could be mounted";
    }
    folder.write("s/m/log", "");
    Child child;
    child.stdout_file = folder / "s/m/log";
    child.stdout_flags = O_WRONLY | O_APPEND;
    run("varnock", {"disk.img", "out/new"}, folder, {}, child);
    EXPECT_EQ(folder.read("s/m/log").value_or(""), "create Error OutFile\n");
    EXPECT_FALSE(folder.read("mnt/upper/new").has_value()) << "a file was made in the image being read";
}

// A btrfs file system shows a device of its own for each of its subvolumes,
// and may be on several devices: each device /sys lists for it holds its
// files, whatever the mount table's name of the device leads to now.
TEST(EndToEndStorage, BtrfsOnTwoDevices)
{
    if (skip_off_posix()) GTEST_SKIP() << "POSIX file systems";
    if (!env_or("QV_LAUNCHER", "").empty()) GTEST_SKIP() << "the emulator hides mount numbers and btrfs ioctls";
    if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    Folder folder;
    for (const char* image : {"b.img", "c.img"}) command_output("truncate -s 128M '" + folder / image + "'");
    LoopDevice b(folder / "b.img");
    LoopDevice c(folder / "c.img");
    if (!b.attached() || !c.attached()) GTEST_SKIP() << "no loop devices could be attached (losetup -f)";
    if (!command_output("mkfs.btrfs -q '" + b.path() + "' '" + c.path() + "'")) GTEST_SKIP() << "no mkfs.btrfs";
    if (!command_output("mknod '" + folder / "b-node" + "' b " + device_numbers(b.path()))) {
        GTEST_SKIP() << "mknod of a block device node failed";
    }
    Mounts mounts;
    mkdir((folder / "mnt").c_str(), 0755);
    if (!mounts.mount("-t btrfs -o device='" + c.path() + "' '" + folder / "b-node" + "'", folder / "mnt")) {
        GTEST_SKIP() << "the btrfs file system could not be mounted";
    }
    // The mount table names the node it was mounted from, which leads nowhere once moved.
    ASSERT_EQ(rename((folder / "b-node").c_str(), (folder / "b-node-moved").c_str()), 0);
    folder.write("mnt/in", sample(100000));
    folder.write("mnt/inner.img", std::string(64 * 1024, '\0'));
    command_output("sync");
    // A loop device on a file of it, whose backing file shows the subvolume's device.
    LoopDevice inner(folder / "mnt/inner.img");
    if (!inner.attached()) GTEST_SKIP() << "no loop device could be attached (losetup -f)";
    expect_storage_cases(folder,
                         {
                             {"a file into the first device's image", "mnt/in", "b.img", false},
                             {"a loop device on a file of it into the second device's image", inner.path(), "c.img",
                              false},
                             {"a file into the second device's image", "mnt/in", "c.img", false},
                             {"a file into the second device", "mnt/in", c.path(), false},
                             {"the second image into a new file of it", "c.img", "mnt/out", false},
                             {"a file into another file system", "mnt/in", "out.txt", true},
                             {"a file into another file of it", "mnt/in", "mnt/out2", true},
                         },
                         "mnt/in");
    EXPECT_FALSE(folder.read("mnt/out").has_value()) << "a file was made in the file system being read";
}

// A writer that copies a file of an overlay's lower layer up (opens it for
// writing) at a random moment while a run from its merged name into its upper
// name starts, and then changes its size again and again: the copy has
// another number, and neither size nor the birth time read when the input was
// opened link the two. The run compares the birth time the overlay shows
// then (its copy's) too. It converted into the input in 9 of 2000 tries
// before (a script around the program, 16 December 2026), 0 of 5000 after.
// Up to 2000 tries, bounded in time.
TEST(EndToEndStorage, OverlayFileCopiedUpWhileTheRunStarts)
{
    if (skip_off_posix()) GTEST_SKIP() << "POSIX file systems";
    if (!env_or("QV_LAUNCHER", "").empty()) GTEST_SKIP() << "a race of the file layer, tried by the native suites";
    if (geteuid() != 0) GTEST_SKIP() << "mounting an overlay needs root";
    Folder folder;
    Mounts mounts;
    for (const char* dir : {"lower", "upper", "work", "merged"}) mkdir((folder / dir).c_str(), 0755);
    const std::string layers = "lowerdir=" + folder / "lower" + ",upperdir=" + folder / "upper" + ",workdir=" + folder / "work";
    if (!mounts.mount("-t overlay overlay -o '" + layers + "'", folder / "merged")) {
        GTEST_SKIP() << "no overlay could be mounted with " << layers;
    }
    std::mt19937 random(1);
    int into_input = 0;
    int copied_up = 0;
    int tries = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    for (; tries < 2000 && std::chrono::steady_clock::now() < deadline; ++tries) {
        const std::string name = std::to_string(tries) + ".bin";
        folder.write("lower/" + name, std::string(100, '\xff'));
        const auto start = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 12000);
        std::atomic<bool> stop{false};
        std::atomic<bool> copied{false};
        std::thread writer([&] {
            while (std::chrono::steady_clock::now() < start) {
            }
            const int fd = open((folder / ("merged/" + name)).c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) return; // the run made upper/NAME first: nothing to copy up into
            copied = true;
            for (int k = 0; !stop; ++k) EXPECT_EQ(ftruncate(fd, k % 2 != 0 ? 50 : 300), 0);
            close(fd);
        });
        const Result result = run("varnock", {"merged/" + name, "upper/" + name}, folder);
        stop = true;
        writer.join();
        copied_up += copied;
        into_input += copied && result.out == "Source eof\n";
    }
    EXPECT_EQ(into_input, 0) << "converted into its own copy in " << into_input << " of " << tries << " tries";
    EXPECT_GE(tries, 10) << "too few tries in the time given";
    EXPECT_GT(copied_up, 0) << "the writer never copied a file up before the run";
}

// A block device keeps what is written to it in memory and writes it out
// later: a loop device on a sparse file of a full tmpfs takes every value
// text and loses them at write-back. The run writes the device out before it
// closes it, and says so.
TEST(EndToEndStorage, LostWritesOfABlockDeviceAreAWriteError)
{
    if (skip_off_posix()) GTEST_SKIP() << "POSIX devices";
    if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    Folder folder;
    Mounts mounts;
    mkdir((folder / "small").c_str(), 0755);
    if (!mounts.mount("-t tmpfs -o size=1M small", folder / "small")) GTEST_SKIP() << "no tmpfs could be mounted";
    command_output("truncate -s 4M '" + folder / "small/sparse" + "'");
    folder.write("in", sample(1024 * 1024));
    LoopDevice loop(folder / "small/sparse");
    if (!loop.attached()) GTEST_SKIP() << "no loop device could be attached (losetup -f)";

    const Result result = run("varnock", {"in", loop.path()}, folder);

    EXPECT_NE(result.out, "Source eof\n");
    EXPECT_TRUE(result.out == "5 \nWrite error" || result.out == "28 \nWrite error") << result.out;
    EXPECT_EQ(result.status, 0);
}

// Runs `count` times a writer that changes a file as fast as it can: it
// appends one byte at a time, going back to 4000 bytes past `limit`, or cuts
// the file between 4095 and 4096 bytes. Stopped when it goes out of scope.
class RacingWriter {
public:
    RacingWriter(const std::string& path, bool cutting, off_t limit)
    {
        pid_ = fork();
        if (pid_ != 0) return;
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) _exit(1);
        for (;;) {
            if (cutting) {
                (void)!ftruncate(fd, 4095);
                (void)!ftruncate(fd, 4096);
            } else if (write(fd, "x", 1) != 1 || lseek(fd, 0, SEEK_END) > limit) {
                (void)!ftruncate(fd, 4000);
            }
        }
    }
    ~RacingWriter()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    RacingWriter(const RacingWriter&) = delete;
    RacingWriter& operator=(const RacingWriter&) = delete;

private:
    pid_t pid_ = -1;
};

// Turns the link `name` to `first` and to `second` in turn, as fast as it can,
// until it is destroyed.
class RacingLink {
public:
    RacingLink(const std::string& name, const std::string& first, const std::string& second)
    {
        pid_ = fork();
        if (pid_ != 0) return;
        const std::string made = name + ".new";
        for (;;) {
            for (const std::string* target : {&first, &second}) {
                (void)!symlink(target->c_str(), made.c_str());
                (void)!rename(made.c_str(), name.c_str());
            }
        }
    }
    ~RacingLink()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    RacingLink(const RacingLink&) = delete;
    RacingLink& operator=(const RacingLink&) = delete;

private:
    pid_t pid_ = -1;
};

// A new output is made in the folder that was looked at: its folder named by
// a link that turns between a folder of another file system and one of the
// file system mounted from the input, while the run starts, never has the
// file made in the image being read (it was, then refused, in 31 of 300 runs
// before the folder was held). So too with five descriptors, too few for the
// folder and the file both (it was in 9 to 51 of 300 runs while the file was
// then made by its whole name). A few hundred tries each, bounded in time.
TEST(EndToEndStorage, NewOutputInAFolderSwappedWhileTheRunStarts)
{
    if (skip_off_posix()) GTEST_SKIP() << "POSIX file systems";
    // The races are the file layer's, the same on every processor: tried in the
    // native suites, where a try takes milliseconds, not under an emulator.
    if (!env_or("QV_LAUNCHER", "").empty()) GTEST_SKIP() << "a race of the file layer, tried by the native suites";
    if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    struct Way {
        const char* name;
        rlim_t descriptors; // a limit on open descriptors, or 0
    };
    const Way ways[] = {{"AsUsual", 0}, {"FiveDescriptors", 5}};
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        Child child;
        if (way.descriptors != 0) {
            child.limit = RLIMIT_NOFILE;
            child.limit_value = way.descriptors;
        }
        Folder folder;
        command_output("truncate -s 4M '" + folder / "disk.img" + "'");
        if (!command_output("mkfs.ext4 -q '" + folder / "disk.img" + "'")) GTEST_SKIP() << "no mkfs.ext4";
        LoopDevice disk(folder / "disk.img");
        if (!disk.attached()) GTEST_SKIP() << "no loop device could be attached (losetup -f)";
        int made = 0;
        int converted = 0;
        int tries = 0;
        {
            Mounts mounts;
            for (const char* dir : {"mnt", "safe"}) mkdir((folder / dir).c_str(), 0755);
            if (!mounts.mount("'" + disk.path() + "'", folder / "mnt")) {
                GTEST_SKIP() << "the ext4 image could not be mounted";
            }
            RacingLink link(folder / "d", folder / "safe", folder / "mnt");
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
            for (; tries < 300 && std::chrono::steady_clock::now() < deadline; ++tries) {
                const Result result = run("varnock", {"disk.img", "d/out"}, folder, {}, child);
                converted += result.out == "Source eof\n";
                unlink((folder / "safe/out").c_str());
                made += unlink((folder / "mnt/out").c_str()) == 0;
            }
        }
        EXPECT_EQ(made, 0) << "a file was made in the image being read in " << made << " of " << tries << " tries";
        EXPECT_GE(tries, 10) << "too few tries in the time given";
        EXPECT_GT(converted, 0) << "no run found the other folder";
    }
}

// A writer racing the start of a run changes the size of a file of an
// overlay's layer while the run compares it with the overlay's name of it: a
// run that took them for two files cut its input. Each way of naming the
// pair is tried a few hundred times (bounded in time) with a writer racing,
// and not once may the run convert. Two different files of the overlay of
// one size still convert.
TEST(EndToEndStorage, OverlayWithARacingWriter)
{
    if (skip_off_posix()) GTEST_SKIP() << "POSIX file systems";
    // The races are the file layer's, the same on every processor: tried in the
    // native suites, where a try takes milliseconds, not under an emulator.
    if (!env_or("QV_LAUNCHER", "").empty()) GTEST_SKIP() << "a race of the file layer, tried by the native suites";
    if (geteuid() != 0) GTEST_SKIP() << "mounting an overlay needs root";
    struct Race {
        const char* name;
        const char* written; // the layer's file the writer changes
        bool cutting;
        const char* input;
        const char* output;  // "" for standard output appending to merged/f
    };
    const Race races[] = {
        {"upper file into its merged name", "upper/f", false, "upper/f", "merged/f"},
        {"upper file into standard output appending to its merged name", "upper/f", false, "upper/f", ""},
        {"merged name into its upper file, cut at 4096", "upper/f", true, "merged/f", "upper/f"},
        {"a copied-up file into its merged name", "upper/c", false, "upper/c", "merged/c"},
    };
    constexpr int kTries = 300;
    for (const Race& race : races) {
        SCOPED_TRACE(race.name);
        Folder folder;
        Mounts mounts;
        for (const char* dir : {"lower", "upper", "work", "merged"}) mkdir((folder / dir).c_str(), 0755);
        folder.write("upper/f", sample(4096));
        folder.write("lower/c", sample(4096));
        folder.write("upper/p", sample(3000));
        folder.write("lower/q", sample(3000));
        const std::string layers = "lowerdir=" + folder / "lower" + ",upperdir=" + folder / "upper" +
                                   ",workdir=" + folder / "work";
        if (!mounts.mount("-t overlay overlay -o '" + layers + "'", folder / "merged")) {
            GTEST_SKIP() << "no overlay could be mounted with " << layers;
        }
        close(open((folder / "merged/c").c_str(), O_WRONLY | O_CLOEXEC)); // copied up
        const bool to_standard_output = *race.output == '\0';
        int converted = 0;
        int tries = 0;
        {
            RacingWriter writer(folder / race.written, race.cutting, to_standard_output ? 1 << 20 : 8192);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
            for (; tries < kTries && std::chrono::steady_clock::now() < deadline; ++tries) {
                if (to_standard_output) {
                    Child child;
                    child.stdout_file = folder / "merged/f";
                    child.stdout_flags = O_WRONLY | O_APPEND;
                    run("varnock", {race.input, "/dev/stdout"}, folder, {}, child);
                    const std::string now = folder.read(race.written).value_or("");
                    converted += now.find("Source eof") != std::string::npos;
                    EXPECT_EQ(truncate((folder / race.written).c_str(), 4000), 0);
                } else {
                    const Result result = run("varnock", {race.input, race.output}, folder);
                    converted += result.out != "create Error OutFile\n";
                }
            }
        }
        EXPECT_EQ(converted, 0) << "converted in " << converted << " of " << tries << " tries";
        // A busy machine, or a sanitizer build, gets through fewer runs in the time given.
        EXPECT_GE(tries, 10) << "too few tries in the time given";
        // Two files of the overlay, one of each layer, of one size.
        EXPECT_EQ(run("varnock", {"merged/p", "merged/q"}, folder).out, "Source eof\n");
        EXPECT_TRUE(same_text(folder.read("merged/q").value_or(""), as_hexadecimal(sample(3000))));
    }
}

// --- Standard output as the output -------------------------------------------

// How standard output was opened decides how a run on /dev/stdout writes it.
// A file is written through standard output's own open file when that can
// write it, from its position on, cut there unless it appends; otherwise the
// name is opened as any output.
TEST(EndToEndStandardOutput, HowStandardOutputWasOpened)
{
    if (skip_off_posix()) GTEST_SKIP() << "names of standard output on POSIX systems";
    const std::string input = sample(200);
    const std::string texts = as_hexadecimal(input);
    struct Way {
        const char* name;
        int flags;            // how the shell opened "console"
        const char* before;   // what "console" held
        off_t position;       // where standard output stood in it
        rlim_t descriptors;   // a limit on open descriptors, or 0
        std::string after;
    };
    const Way ways[] = {
        // 1<>console: read and write, nothing cut by the shell.
        {"ReadWrite", O_RDWR, "an old and longer content, to be cut", 0, 0, texts + "Source eof\n"},
        // 1<console: standard output cannot write it: the name is opened and
        // cut as any output, and the message has nowhere to go.
        {"ReadOnly", O_RDONLY, "an old and longer content", 0, 0, texts},
        // exec >console; echo header: what the script wrote stays.
        {"AfterAHeader", O_WRONLY, "header\nan old tail to be cut", 7, 0, "header\n" + texts + "Source eof\n"},
        // Five descriptors: standard output needs none of its own.
        {"FewDescriptors", O_WRONLY | O_TRUNC, "", 0, 5, texts + "Source eof\n"},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        if (way.descriptors != 0 && !env_or("QV_LAUNCHER", "").empty()) continue; // the launcher's own limit
        Folder folder;
        folder.write("in", input);
        folder.write("console", way.before);
        const int console_fd = open((folder / "console").c_str(), way.flags | O_CLOEXEC);
        ASSERT_GE(console_fd, 0);
        ASSERT_EQ(lseek(console_fd, way.position, SEEK_SET), way.position);
        Child child;
        child.stdout_fd = console_fd;
        if (way.descriptors != 0) {
            child.limit = RLIMIT_NOFILE;
            child.limit_value = way.descriptors;
        }

        const Result result = run("varnock", {"in", "/dev/stdout"}, folder, {}, child);
        close(console_fd);

        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(folder.read("console"), way.after);
        EXPECT_EQ(folder.read("in"), input);
    }
}

// Two runs that share one standard output: the second is refused while the
// first holds it, and the hold ends with the first run, though the open file
// stays open in the shell that gave it. Run as root, each run holds the file
// by opening it again; run as another user on root's file, which neither run
// can open again, the record lock on standard output alone refuses the second.
TEST(EndToEndStandardOutput, OneRunAtATimeAndNoHoldLeftAfterIt)
{
    if (skip_off_posix()) GTEST_SKIP() << "names of standard output on POSIX systems";
    const struct {
        const char* name;
        uid_t user; // 0: the test's own
    } runners[] = {{"the file's owner", 0}, {"another user", 65534}};
    for (const auto& runner : runners) {
        SCOPED_TRACE(runner.name);
        if (runner.user != 0 && geteuid() != 0) {
            std::cout << "[  SKIPPED ] runs as another user: running as another user needs root\n";
            continue;
        }
        Folder folder;
        folder.write("second", "abc");
        ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0666), 0);
        ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod((folder / "fifo").c_str(), 0666), 0);
        ASSERT_EQ(chmod((folder / "second").c_str(), 0644), 0);
        const int shell_output = open((folder / "all").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(shell_output, 0);
        // The first run's input is open but not yet fed: it waits, holding its output.
        const int feed = open((folder / "fifo").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(feed, 0);
        Child child;
        child.stdout_fd = shell_output;
        child.user = runner.user;
        const Running first = start("varnock", {"fifo", "/dev/stdout"}, folder.path(), {}, child);
        usleep(300000);

        const Result second = run("varnock", {"second", "/dev/stdout"}, folder, {}, child);
        ASSERT_EQ(write(feed, "xyz", 3), 3);
        close(feed);
        const Result first_result = finish(first);

        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(first_result.status, 0);
        EXPECT_EQ(folder.read("all"), "create Error OutFile\n78 79 7A Source eof\n");
        const int other = open((folder / "all").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "the run's hold outlived it";
        close(other);
        close(shell_output);
    }
}

// A pipe whose writing end another process made non-blocking: the run opens
// the pipe anew, so a reader that is slow to start still gets every text.
TEST(EndToEndStandardOutput, NonBlockingPipeGetsEverything)
{
    if (skip_off_posix()) GTEST_SKIP() << "names of standard output on POSIX systems";
    Folder folder;
    const std::string input = sample(300 * 1024);
    folder.write("in", input);
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK), 0);
    Child child;
    child.stdout_fd = pipe_ends[1];
    const Running running = start("varnock", {"in", "/dev/stdout"}, folder.path(), {}, child);
    close(pipe_ends[1]);
    usleep(300000); // the reader comes late

    const std::string received = drain(pipe_ends[0]);
    close(pipe_ends[0]);
    const Result result = finish(running);

    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(same_text(received, as_hexadecimal(input) + "Source eof\n"));
}

// The names of standard output itself.
const char* const kStandardOutputNames[] = {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"};

// Standard output on a file the run could not open again by name: one that
// only appends, or one of another user's that a service manager opened for
// it. The run writes through standard output itself, under each of its names.
TEST(EndToEndStandardOutput, FileThatCannotBeOpenedAgain)
{
    if (skip_off_posix()) GTEST_SKIP() << "names of standard output on POSIX systems";
    if (geteuid() != 0) GTEST_SKIP() << "append-only files and other users need root";
    const std::string input = "abc";
    for (const char* name : kStandardOutputNames)
    for (const bool append_only : {true, false}) {
        SCOPED_TRACE(std::string(name) + (append_only ? ", append-only" : ", another user's"));
        Folder folder;
        folder.write("in", input);
        folder.write("log", "before\n");
        ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod((folder / "in").c_str(), 0644), 0);
        ASSERT_EQ(chmod((folder / "log").c_str(), 0600), 0);
        if (append_only && !command_output("chattr +a '" + folder / "log" + "'")) {
            GTEST_SKIP() << "the test folder's file system has no append-only attribute";
        }
        const auto why = append_only ? std::nullopt : out_of_reach(65534, folder.path());
        if (why) GTEST_SKIP() << *why;
        const int log = open((folder / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(log, 0);
        Child child;
        child.stdout_fd = log;
        if (!append_only) child.user = 65534; // nobody

        const Result result = run("varnock", {"in", name}, folder, {}, child);
        close(log);
        if (append_only) command_output("chattr -a '" + folder / "log" + "'");

        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(folder.read("log"), "before\n61 62 63 Source eof\n");
    }
}

// Standard output that cannot be opened again at all: a FIFO without a
// reader, made non-blocking (no wait for a reader that never comes), and a
// pipe of another user's. The run writes through standard output itself.
TEST(EndToEndStandardOutput, PipesThatCannotBeOpenedAgain)
{
    if (skip_off_posix()) GTEST_SKIP() << "names of standard output on POSIX systems";
    std::signal(SIGPIPE, SIG_DFL);
    {
        SCOPED_TRACE("a non-blocking FIFO whose reader has gone");
        Folder folder;
        folder.write("in", "abc");
        ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
        const int reader = open((folder / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int writer = open((folder / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        close(reader);
        Child child;
        child.stdout_fd = writer;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{}, {"missing", "out"}, {"in", "out"}, {"in", "/dev/stdout"}}) {
            // A run that waits for a reader would never end: it is ended after five seconds.
            const Running running = start("varnock", args, folder.path(), {}, child);
            int status = 0;
            bool ended = false;
            for (int tenth = 0; tenth < 50 && !ended; ++tenth) {
                usleep(100000);
                ended = waitpid(running.pid, &status, WNOHANG) == running.pid;
            }
            if (!ended) {
                kill(running.pid, SIGKILL);
                waitpid(running.pid, &status, 0);
            }
            close(running.out);
            close(running.err);
            EXPECT_TRUE(ended) << "a run with " << args.size() << " arguments waited for a reader";
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
        close(writer);
        EXPECT_EQ(folder.read("out"), "61 62 63 ");
    }
    if (geteuid() != 0) GTEST_SKIP() << "another user needs root";
    for (const char* name : kStandardOutputNames) {
        SCOPED_TRACE(std::string("a pipe of another user's, named ") + name);
        Folder folder;
        folder.write("in", "abc");
        ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod((folder / "in").c_str(), 0644), 0);
        Child child;
        child.user = 65534; // nobody; the test's pipe is root's
        if (const auto why = out_of_reach(child.user, folder.path())) GTEST_SKIP() << *why;
        const Result result = run("varnock", {"in", name}, folder, {}, child);
        EXPECT_EQ(result.out, "61 62 63 Source eof\n");
        EXPECT_EQ(result.status, 0);
    }
    {
        SCOPED_TRACE("a pipe of another user's, made non-blocking, full when the texts end");
        Folder folder;
        const std::string input = sample(1024 * 1024);
        folder.write("in", input);
        ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod((folder / "in").c_str(), 0644), 0);
        if (const auto why = out_of_reach(65534, folder.path())) GTEST_SKIP() << *why;
        int pipe_ends[2];
        ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK), 0);
        Child child;
        child.stdout_fd = pipe_ends[1];
        child.user = 65534;
        const Running running = start("varnock", {"in", "/dev/stdout"}, folder.path(), {}, child);
        close(pipe_ends[1]);
        // The reader stops while a pipe's worth of texts is still to come, so that
        // the last texts and the message find the pipe full.
        const std::string expected = as_hexadecimal(input) + "Source eof\n";
        std::string received;
        char buffer[65536];
        while (received.size() < expected.size() - 65536) {
            const ssize_t n = read(pipe_ends[0], buffer, std::min(sizeof buffer, expected.size() - 65536 - received.size()));
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        usleep(500000);
        received += drain(pipe_ends[0]);
        close(pipe_ends[0]);
        const Result result = finish(running);
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(same_text(received, expected));
    }
}

// Standard output on a file of an overlay, and the output named by that
// file's name in its layer, or the other way round: one file under another
// inode, which written apart from standard output would be written over by
// the message. Refused; the file keeps what it held, and the message.
TEST(EndToEndStandardOutput, OtherNameOfItsFileThatIsNotItsInode)
{
    if (skip_off_posix()) GTEST_SKIP() << "names of standard output on POSIX systems";
    if (geteuid() != 0) GTEST_SKIP() << "mounting an overlay needs root";
    const struct {
        const char* console; // standard output's file
        const char* output;  // the output's name
    } ways[] = {{"merged/k", "upper/k"}, {"upper/k", "merged/k"}};
    for (const auto& way : ways) {
        SCOPED_TRACE(std::string("standard output on ") + way.console + ", the output named " + way.output);
        Folder folder;
        Mounts mounts;
        for (const char* dir : {"lower", "upper", "work", "merged"}) mkdir((folder / dir).c_str(), 0755);
        folder.write("upper/k", "held\n");
        folder.write("in", "abc");
        const std::string layers = "lowerdir=" + folder / "lower" + ",upperdir=" + folder / "upper" +
                                   ",workdir=" + folder / "work";
        if (!mounts.mount("-t overlay overlay -o '" + layers + "'", folder / "merged")) {
            GTEST_SKIP() << "no overlay could be mounted with " << layers;
        }
        Child child;
        child.stdout_file = folder / way.console;
        child.stdout_flags = O_WRONLY | O_APPEND;

        const Result result = run("varnock", {"in", way.output}, folder, {}, child);

        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(folder.read("upper/k"), "held\ncreate Error OutFile\n");
        EXPECT_EQ(folder.read("in"), "abc");
    }
}

// Standard output on a block device, and the output named by a second device
// node of it: the same device, written through standard output, so that the
// value texts and the message follow each other on it.
TEST(EndToEndStandardOutput, SecondNodeOfItsBlockDevice)
{
    if (skip_off_posix()) GTEST_SKIP() << "POSIX device nodes";
    if (geteuid() != 0) GTEST_SKIP() << "making a loop device and a device node needs root";
    Folder folder;
    folder.write("disk.img", std::string(64 * 1024, '.'));
    folder.write("in", "abc");
    LoopDevice loop(folder / "disk.img");
    if (!loop.attached()) GTEST_SKIP() << "no loop device could be attached (losetup -f)";
    struct stat device{};
    ASSERT_EQ(stat(loop.path().c_str(), &device), 0);
    if (mknod((folder / "alias").c_str(), S_IFBLK | 0600, device.st_rdev) != 0) {
        GTEST_SKIP() << "mknod of a block device node failed: " << std::strerror(errno);
    }
    const int probe = open((folder / "alias").c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) GTEST_SKIP() << "the test folder's file system does not open device nodes";
    close(probe);
    const int disk = open(loop.path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(disk, 0);
    Child child;
    child.stdout_fd = disk;

    const Result result = run("varnock", {"in", "alias"}, folder, {}, child);
    close(disk);

    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    ASSERT_TRUE(loop.detach());
    const std::optional<std::string> image = folder.read("disk.img");
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->substr(0, 24), "61 62 63 Source eof\n....");
}

// --- Standard descriptors ------------------------------------------------------

// A run started with its standard descriptors closed: the files it opens take
// the lowest free descriptors, and the output is never taken for standard
// output. It is cut and holds the value texts alone.
TEST(EndToEndStandardDescriptors, ClosedOnesAreNotTakenForFiles)
{
    if (skip_off_posix()) GTEST_SKIP() << "POSIX descriptors";
    if (!env_or("QV_LAUNCHER", "").empty()) GTEST_SKIP() << "the launcher would take the closed descriptors";
    for (const std::vector<int>& closed : {std::vector<int>{0, 1}, {1}, {0, 1, 2}}) {
        SCOPED_TRACE(std::to_string(closed.size()) + " closed");
        Folder folder;
        folder.write("in", "abc");
        folder.write("out", std::string(500, '0'));
        Child child;
        child.closed = closed;

        const Result result = run("varnock", {"in", "out"}, folder, {}, child);

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(folder.read("out"), "61 62 63 ");
        EXPECT_EQ(folder.read("in"), "abc");
    }
}

// --- Signals -------------------------------------------------------------------

// A broken pipe or the file-size limit on the console, before any file is
// opened: the message is lost, the status is 0, never death by a signal.
TEST(EndToEndSignals, ConsoleThatCannotBeWrittenBeforeAnyFile)
{
    if (skip_off_posix()) GTEST_SKIP() << "POSIX signals";
    std::signal(SIGPIPE, SIG_DFL);
    std::signal(SIGXFSZ, SIG_DFL);
    Folder folder;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"missing", "out"}}) {
        SCOPED_TRACE(args.empty() ? "usage into a closed pipe" : "refused input into a closed pipe");
        int pipe_ends[2];
        ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
        close(pipe_ends[0]);
        Child child;
        child.stdout_fd = pipe_ends[1];
        const Result result = run("varnock", args, folder, {}, child);
        close(pipe_ends[1]);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
    }
    {
        SCOPED_TRACE("usage into a file under a file-size limit of 0");
        Child child;
        child.stdout_file = folder / "console";
        child.limit = RLIMIT_FSIZE;
        child.limit_value = 0;
        const Result result = run("quarlin", {}, folder, {}, child);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(folder.read("console"), "");
    }
}

} // namespace
