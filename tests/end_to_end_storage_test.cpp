// End-to-end cases of storage stacks, a file and what holds it: images and
// the loop devices and mounts made from them, overlays' layers, btrfs file
// systems on several devices, and writers racing a run's start. Those that
// need root skip without it.
#include "end_to_end_posix.hpp"
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using namespace program_run;
using namespace end_to_end_posix;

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
    if (const auto why = cannot_run({.posix = "POSIX devices", .root = "loop devices and mounts need root"})) GTEST_SKIP() << *why;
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

    // An image a loop device holds open is refused as the input, as a file
    // another program has open is; its device, read instead, is compared
    // with the output as the image was.
    struct Case {
        std::string name;
        std::string input;
        std::string output;
        bool converts;
        bool input_held = false;
    };
    const Case cases[] = {
        {"the image holding the input's file system", "mnt/in", "disk.img", false},
        {"a second loop device on that image", "mnt/in", second.path(), false},
        {"the mounted device itself", "mnt/in", disk.path(), false},
        {"a mounted device, whatever the input", "small", disk.path(), false},
        {"a new file in the image being read", "disk.img", "mnt/out", false, true},
        {"a new file in the image whose device is read", disk.path(), "mnt/out", false},
        {"a link to nothing yet, in the image being read", "disk.img", "to-nothing", false, true},
        {"a link to nothing yet, in the image whose device is read", disk.path(), "to-nothing", false},
        {"a loop device on a second node of the input device", a.path(), on_node.path(), false},
        {"a device whose second node a loop device reads", on_node.path(), a.path(), false},
        {"a loop device on a loop device of the input", "f.img", on_loop.path(), false, true},
        {"a loop device on the input", f.path(), on_loop.path(), false},
        {"the file beneath a loop device on a loop device", on_loop.path(), "f.img", false},
        {"the image beneath a loop device on a file of its file system", inner.path(), "disk.img", false},
        {"the image's device into a loop device on a file of its file system", disk.path(), inner.path(), false},
        {"a file of the image into another file system", "mnt/in", "out.txt", true},
        {"a file into a loop device that holds nothing of it", "mnt/in", free.path(), true},
        {"a loop device into one on the next bytes of its image", low.path(), high.path(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.input + " to " + c.output);
        const Result result = run("varnock", {c.input, c.output}, folder);
        EXPECT_EQ(result.out, c.converts ? "Source eof\n" : c.input_held ? "create Error InFile\n" : "create Error OutFile\n");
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
// prints "create Error OutFile", or "create Error InFile" where the input is
// held open by another opener (an image by its loop device); none changes
// `kept`, a file that holds the inputs.
struct StorageCase {
    std::string name;
    std::string input;
    std::string output;
    bool converts;
    bool input_held = false;
};
void expect_storage_cases(const Folder& folder, const std::vector<StorageCase>& cases, const std::string& kept)
{
    const std::optional<std::string> before = folder.read(kept);
    ASSERT_TRUE(before.has_value());
    for (const StorageCase& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.input + " to " + c.output);
        const Result result = run("varnock", {c.input, c.output}, folder);
        EXPECT_EQ(result.out, c.converts ? "Source eof\n" : c.input_held ? "create Error InFile\n" : "create Error OutFile\n");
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
    // qemu-user (7.2) gives statx's mount number as 0 and knows no btrfs
    // ioctls: an emulated run refuses what it cannot see. The file layer is
    // the same on every processor, and tried by the native suites.
    if (const auto why = cannot_run({.posix = "POSIX file systems",
                                     .native = "the emulator hides mount numbers and btrfs ioctls",
                                     .root = "loop devices and mounts need root"})) {
        GTEST_SKIP() << *why;
    }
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
                                  "ov2/out", false, true},
                                 {"the image's device into a new file of an overlay whose upper layer is in it",
                                  disk.path(), "ov2/out", false},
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
    if (const auto why = cannot_run({.posix = "POSIX file systems", .root = "loop devices, mounts and trusted attributes need root"})) {
        GTEST_SKIP() << *why;
    }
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
    if (const auto why = cannot_run({.posix = "POSIX file systems", .root = "loop devices and mounts need root"})) GTEST_SKIP() << *why;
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
    run("varnock", {disk.path(), "out/new"}, folder, {}, child);
    EXPECT_EQ(folder.read("s/m/log").value_or(""), "create Error OutFile\n");
    EXPECT_FALSE(folder.read("mnt/upper/new").has_value()) << "a file was made in the image being read";
}

// A btrfs file system shows a device of its own for each of its subvolumes,
// and may be on several devices: each device /sys lists for it holds its
// files, whatever the mount table's name of the device leads to now.
TEST(EndToEndStorage, BtrfsOnTwoDevices)
{
    if (const auto why = cannot_run({.posix = "POSIX file systems",
                                     .native = "the emulator hides mount numbers and btrfs ioctls",
                                     .root = "loop devices and mounts need root"})) {
        GTEST_SKIP() << *why;
    }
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
                             {"the second device into a loop device on a file of it", c.path(), inner.path(), false},
                             {"the second image into a new file of it", "c.img", "mnt/out", false, true},
                             {"the second device into a new file of it", c.path(), "mnt/out", false},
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
    if (const auto why = cannot_run({.posix = "POSIX file systems",
                                     .native = "a race of the file layer, tried by the native suites",
                                     .root = "mounting an overlay needs root"})) {
        GTEST_SKIP() << *why;
    }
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
    if (const auto why = cannot_run({.posix = "POSIX devices", .root = "loop devices and mounts need root"})) GTEST_SKIP() << *why;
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
    // The races are the file layer's, the same on every processor: tried in the
    // native suites, where a try takes milliseconds, not under an emulator.
    if (const auto why = cannot_run({.posix = "POSIX file systems",
                                     .native = "a race of the file layer, tried by the native suites",
                                     .root = "loop devices and mounts need root"})) {
        GTEST_SKIP() << *why;
    }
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
                const Result result = run("varnock", {disk.path(), "d/out"}, folder, {}, child);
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
    // The races are the file layer's, the same on every processor: tried in the
    // native suites, where a try takes milliseconds, not under an emulator.
    if (const auto why = cannot_run({.posix = "POSIX file systems",
                                     .native = "a race of the file layer, tried by the native suites",
                                     .root = "mounting an overlay needs root"})) {
        GTEST_SKIP() << *why;
    }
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
                    // An input the writer holds open is refused as a file another program has open is.
                    const Result result = run("varnock", {race.input, race.output}, folder);
                    converted += result.out != "create Error OutFile\n" && result.out != "create Error InFile\n";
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

} // namespace
