// The readers of a Linux system over a fake tree: /sys, /proc and /dev as
// files, folders and links in a fresh folder of their own, which the readers
// take for the root.
#include "converter/files/storage/compare.hpp"
#include "converter/files/storage/linux_system.hpp"
#include "converter/files/storage/walk.hpp"
#include "few_descriptors.hpp"
#include "storage_printers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using namespace converter::storage;

const dev_t kSda = makedev(8, 0);
const dev_t kSda1 = makedev(8, 1);
const dev_t kSda2 = makedev(8, 2);
const dev_t kSdb1 = makedev(8, 17);
const dev_t kLoop0 = makedev(7, 0);

// A folder of files, folders and links made for one test, removed after it.
class FakeTree {
public:
    FakeTree()
    {
        std::string pattern = testing::TempDir() + "fake-root-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    }
    ~FakeTree()
    {
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    FakeTree(const FakeTree&) = delete;
    FakeTree& operator=(const FakeTree&) = delete;

    const std::string& root() const { return root_; }
    // A file `path` of the tree (from its root) holding `text`, and the folders it is in.
    void file(const std::string& path, const std::string& text) const
    {
        std::filesystem::create_directories(std::filesystem::path(root_ + path).parent_path());
        std::ofstream(root_ + path, std::ios::binary | std::ios::trunc) << text;
    }
    // A symbolic link `path` to `target`, put in place of what was there.
    void link(const std::string& path, const std::string& target) const
    {
        std::filesystem::create_directories(std::filesystem::path(root_ + path).parent_path());
        std::error_code ignored;
        std::filesystem::remove(root_ + path, ignored);
        std::filesystem::create_symlink(target, root_ + path);
    }
    void remove(const std::string& path) const { std::filesystem::remove(root_ + path); }

private:
    std::string root_;
};

// A disk with two partitions and a second disk whose folder has no backing
// device's link, a loop device, a btrfs file system on the two partitions,
// the overlay driver's parameter and a mount table, as a Linux system shows them.
class LinuxReaders : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tree_.root().empty());
        block(kSda, "pci/block/sda", "8192");
        tree_.link("/sys/devices/pci/block/sda/bdi", "../../../virtual/bdi/8:0");
        partition(kSda1, "pci/block/sda/sda1", "2048", "4096");
        partition(kSda2, "pci/block/sda/sda2", "6144", "2048");
        block(makedev(8, 16), "pci/block/sdb", "100");
        partition(kSdb1, "pci/block/sdb/sdb1", "0", "100");
        block(kLoop0, "virtual/block/loop0", "64");
        tree_.file("/sys/devices/virtual/block/loop0/loop/backing_file", "/images/a.img\n");
        tree_.link("/sys/fs/btrfs/" + std::string(kUuid) + "/devices/sda1", "../../../../devices/pci/block/sda/sda1");
        tree_.link("/sys/fs/btrfs/" + std::string(kUuid) + "/devices/sda2", "../../../../devices/pci/block/sda/sda2");
        tree_.file("/sys/module/overlay/parameters/metacopy", "N\n");
        tree_.file("/proc/self/mountinfo", "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                           "40 1 0:40 / /o rw - overlay overlay rw,lowerdir=/l\n");
    }

    // A block device's folder under /sys/devices, its link in /sys/dev/block, its number and its size.
    void block(dev_t device, const std::string& folder, const std::string& sectors) const
    {
        const std::string number = std::to_string(major(device)) + ":" + std::to_string(minor(device));
        tree_.link("/sys/dev/block/" + number, "../../devices/" + folder);
        tree_.file("/sys/devices/" + folder + "/dev", number + "\n");
        tree_.file("/sys/devices/" + folder + "/size", sectors + "\n");
    }
    void partition(dev_t device, const std::string& folder, const std::string& start, const std::string& sectors) const
    {
        block(device, folder, sectors);
        tree_.file("/sys/devices/" + folder + "/partition", "1\n");
        tree_.file("/sys/devices/" + folder + "/start", start + "\n");
    }

    static constexpr const char* kUuid = "01020304-0506-0708-090a-0b0c0d0e0f10";
    FakeTree tree_;
    std::unique_ptr<System> readers_ = linux_system_under(tree_.root());
    System& system_ = *readers_;
};

TEST_F(LinuxReaders, BlockDevicesAndTheirKinds)
{
    tree_.link("/sys/dev/block/8:48", "../../devices/" + std::string(255, 'x'));
    const struct {
        dev_t device;
        const char* folder; // nullptr: none
        System::BlockKind kind;
    } cases[] = {
        {kSda, "../../devices/pci/block/sda", System::BlockKind::disk},
        {kSda1, "../../devices/pci/block/sda/sda1", System::BlockKind::partition},
        {kLoop0, "../../devices/virtual/block/loop0", System::BlockKind::loop},
        {makedev(9, 9), nullptr, {}},
        {makedev(8, 48), nullptr, {}}, // a link too long for the folder's room
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << major(c.device) << ':' << minor(c.device));
        BlockFolder folder;
        ASSERT_EQ(system_.block_folder(c.device, folder), c.folder != nullptr);
        if (c.folder == nullptr) continue;
        EXPECT_STREQ(folder, c.folder);
        EXPECT_EQ(system_.block_kind(folder), c.kind);
    }
}

// A number of a file of /sys, as `start`, `size` and a partition's place show it.
TEST_F(LinuxReaders, NumbersOfSys)
{
    const char* const folder = "../../devices/pci/block/sda/sda1";
    const std::string start = "/sys/devices/pci/block/sda/sda1/start";
    const struct {
        const char* text; // nullptr: no file
        bool read;
        std::uint64_t value;
    } cases[] = {
        {"2048\n", true, 2048},
        {"0\n", true, 0},
        {"2048", true, 2048}, // no line end
        {"18446744073709551615\n", true, UINT64_MAX},
        {nullptr, false, 0},
        {"", false, 0},
        {"\n", false, 0},
        {"12abc\n", false, 0},
        {"-5\n", false, 0},
        {" 5\n", false, 0},
        {"5\n\n", false, 0},
        {"18446744073709551616\n", false, 0},              // past 64 bits
        {"0000000000000000000000000000002048\n", false, 0}, // too long for its room
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "no file");
        if (c.text != nullptr) {
            tree_.file(start, c.text);
        } else {
            tree_.remove(start);
        }
        std::uint64_t first = 7, sectors = 0;
        ASSERT_EQ(system_.partition_place(folder, first, sectors), c.read);
        if (!c.read) continue;
        EXPECT_EQ(first, c.value);
        EXPECT_EQ(sectors, 4096U);
    }
    std::uint64_t sectors = 0;
    ASSERT_TRUE(system_.size_in_sectors("../../devices/pci/block/sda", sectors));
    EXPECT_EQ(sectors, 8192U);
    tree_.file("/sys/devices/pci/block/sda/size", "8x\n");
    EXPECT_FALSE(system_.size_in_sectors("../../devices/pci/block/sda", sectors));
}

TEST_F(LinuxReaders, DiskOfAPartition)
{
    tree_.link("/sys/devices/pci/block/sdc/bdi", "../../../virtual/bdi/none");
    partition(makedev(8, 33), "pci/block/sdc/sdc1", "0", "1");
    tree_.link("/sys/devices/pci/block/sdd/bdi", "../../../virtual/bdi/" + std::string(250, '1') + ":0");
    partition(makedev(8, 49), "pci/block/sdd/sdd1", "0", "1");
    const struct {
        const char* folder;
        std::optional<dev_t> disk;
    } cases[] = {
        {"../../devices/pci/block/sda/sda1", kSda},
        {"../../devices/pci/block/sda/sda2", kSda},
        {"../../devices/pci/block/sdb/sdb1", std::nullopt}, // its disk's folder has no backing device's link
        {"../../devices/pci/block/sdc/sdc1", std::nullopt}, // that link names no device number
        {"../../devices/pci/block/sdd/sdd1", std::nullopt}, // that link is too long to read
    };
    for (const auto& c : cases) {
        dev_t disk = 0;
        ASSERT_EQ(system_.disk_of_partition(c.folder, disk), c.disk.has_value()) << c.folder;
        if (c.disk) {
            EXPECT_EQ(disk, *c.disk) << c.folder;
        }
    }
}

TEST_F(LinuxReaders, NameALoopDeviceKeepsOfItsBackingFile)
{
    const char* const folder = "../../devices/virtual/block/loop0";
    const std::string backing_file = "/sys/devices/virtual/block/loop0/loop/backing_file";
    const struct {
        const char* text; // nullptr: no file
        std::size_t room;
        const char* name; // nullptr: none read
    } cases[] = {
        {"/images/a.img\n", 4096, "/images/a.img"},
        {"/images/a b.img (deleted)\n", 4096, "/images/a b.img (deleted)"},
        {"/images/a.img\n", 15, "/images/a.img"}, // just room for it and its '\0'
        {"/images/a.img\n", 14, nullptr},         // no room for its '\0'
        {"/images/a.img", 4096, nullptr},         // no line end
        {"\n", 4096, nullptr},
        {"", 4096, nullptr},
        {nullptr, 4096, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.text != nullptr ? c.text : "no file") << ", room " << c.room);
        if (c.text != nullptr) {
            tree_.file(backing_file, c.text);
        } else {
            tree_.remove(backing_file);
        }
        std::vector<char> name(c.room, 'x');
        ASSERT_EQ(system_.loop_backing_name(folder, name.data(), name.size()), c.name != nullptr);
        if (c.name != nullptr) {
            EXPECT_STREQ(name.data(), c.name);
        }
    }
}

TEST_F(LinuxReaders, DevicesOfABtrfsFileSystem)
{
    FileSystem by_id{makedev(0, 50), 50, FileSystem::Kind::btrfs};
    by_id.has_id = true;
    for (std::uint8_t i = 0; i < 16; ++i) by_id.id[i] = static_cast<std::uint8_t>(i + 1);
    FileSystem unknown_id = by_id;
    unknown_id.id[15] = 0x11;
    FileSystem without_id = by_id;
    without_id.has_id = false;
    // Ten devices, one more than a file system's devices are kept for.
    FileSystem many = by_id;
    many.id[0] = 0xaa;
    const std::string many_devices = "/sys/fs/btrfs/aa020304-0506-0708-090a-0b0c0d0e0f10/devices/";
    for (int i = 0; i < 10; ++i) tree_.file(many_devices + "d" + std::to_string(i) + "/dev", "9:" + std::to_string(i) + "\n");
    // A device whose number cannot be read is left out.
    FileSystem unreadable = by_id;
    unreadable.id[0] = 0xbb;
    const std::string unreadable_devices = "/sys/fs/btrfs/bb020304-0506-0708-090a-0b0c0d0e0f10/devices/";
    tree_.file(unreadable_devices + "a/dev", "8:x\n");
    tree_.file(unreadable_devices + "b/dev", "8:3\n");
    const struct {
        const char* name;
        const FileSystem& file_system;
        dev_t named;
        std::vector<dev_t> devices; // in any order
        bool too_many;
    } cases[] = {
        {"by its identifier", by_id, 0, {kSda1, kSda2}, false},
        {"by its identifier, whatever device is named", by_id, kLoop0, {kSda1, kSda2}, false},
        {"an identifier /sys does not list", unknown_id, kSda1, {}, false},
        {"by a device of it, where its identifier is not known", without_id, kSda2, {kSda1, kSda2}, false},
        {"by a device of none", without_id, kLoop0, {}, false},
        {"a device not in /sys", without_id, makedev(9, 9), {}, false},
        {"neither", without_id, 0, {}, false},
        {"more devices than kept", many, 0, std::vector<dev_t>(9), true},
        {"a device number that cannot be read", unreadable, 0, {makedev(8, 3)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceNumbers devices;
        ASSERT_EQ(system_.btrfs_devices(c.file_system, c.named, devices), 0);
        EXPECT_EQ(devices.too_many, c.too_many);
        ASSERT_EQ(devices.count, c.devices.size());
        if (c.too_many) continue;
        std::vector<dev_t> found(devices.numbers.begin(), devices.numbers.begin() + static_cast<std::ptrdiff_t>(devices.count));
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.devices);
    }
    const FewDescriptors none(0);
    ASSERT_TRUE(none.set());
    DeviceNumbers devices;
    EXPECT_EQ(system_.btrfs_devices(by_id, 0, devices), EMFILE) << "no descriptor to read its folder";
    EXPECT_EQ(system_.btrfs_devices(without_id, kSda1, devices), EMFILE) << "no descriptor to look for its folder";
}

TEST_F(LinuxReaders, OverlayDriversDefault)
{
    const std::string parameter = "/sys/module/overlay/parameters/metacopy";
    const struct {
        const char* text; // nullptr: no file (no overlay driver loaded)
        bool metacopy;
    } cases[] = {{"Y\n", true}, {"N\n", false}, {"", false}, {nullptr, false}};
    for (const auto& c : cases) {
        if (c.text != nullptr) {
            tree_.file(parameter, c.text);
        } else {
            tree_.remove(parameter);
        }
        EXPECT_EQ(system_.overlay_metacopy_by_default(), c.metacopy) << (c.text != nullptr ? c.text : "no file");
    }
}

// The mount table is read under the root, into the system's own room, which
// keeps the line found until the next.
TEST_F(LinuxReaders, MountTableUnderTheRoot)
{
    tree_.file("/proc/77/mountinfo", "90 1 0:90 / /merged rw - overlay overlay rw,lowerdir=/lower\n");
    const struct {
        const char* table;
        FileSystem mounted;
        int result;
        const char* mount_point;
    } cases[] = {
        {"/proc/self/mountinfo", {makedev(0, 40), 40, FileSystem::Kind::overlay}, 0, "/o"},
        {"/proc/self/mountinfo", {kSda1, 0, FileSystem::Kind::plain}, 0, "/"}, // by its device
        {"/proc/self/mountinfo", {makedev(0, 90), 90, FileSystem::Kind::overlay}, ENOENT, nullptr},
        {"/proc/77/mountinfo", {makedev(0, 90), 90, FileSystem::Kind::overlay}, 0, "/merged"},
        {"/proc/78/mountinfo", {makedev(0, 90), 90, FileSystem::Kind::overlay}, ENOENT, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        MountLine line;
        ASSERT_EQ(system_.mount_line(c.table, c.mounted, line), c.result);
        if (c.result == 0) {
            EXPECT_STREQ(line.mount_point, c.mount_point);
        }
    }
    const std::string long_root = tree_.root() + std::string(4096, '/');
    const std::unique_ptr<System> too_long = linux_system_under(long_root);
    MountLine line;
    EXPECT_EQ(too_long->mount_line("/proc/self/mountinfo", {makedev(0, 40), 40, FileSystem::Kind::overlay}, line),
              ENAMETOOLONG);
}

// The walk over the readers of a fake tree: partitions are their places in their disk.
TEST_F(LinuxReaders, TheWalkOverThem)
{
    const auto device = [](dev_t number) {
        Looked looked{};
        looked.status.st_mode = S_IFBLK | 0600;
        looked.status.st_rdev = number;
        return looked;
    };
    Walk walk(system_);
    const Storage first = walk.storage_of(device(kSda1), -1);
    const Storage second = walk.storage_of(device(kSda2), -1);
    const Storage disk = walk.storage_of(device(kSda), -1);
    ASSERT_EQ(first.count, 1U) << testing::PrintToString(first);
    const Chain& chain = first.chains[0];
    ASSERT_EQ(chain.count, 2U) << testing::PrintToString(first);
    EXPECT_TRUE(same_object(chain.links[1], block_link(kSda, kWhole))) << testing::PrintToString(first);
    EXPECT_EQ(chain.links[1].part.begin, 2048U * 512) << testing::PrintToString(first);
    EXPECT_EQ(chain.links[1].part.end, 6144U * 512) << testing::PrintToString(first);
    EXPECT_FALSE(may_share_a_byte(first, second)) << testing::PrintToString(first) << testing::PrintToString(second);
    EXPECT_TRUE(may_share_a_byte(first, disk)) << testing::PrintToString(first) << testing::PrintToString(disk);
}

// A loop device asked by its node in /dev under the root, which must be that
// very device, or by a descriptor open on it.
TEST_F(LinuxReaders, LoopDevicesNodes)
{
    const char* const folder = "../../devices/virtual/block/loop0";
    const std::string image = tree_.root() + "/image";
    tree_.file("/image", std::string(64 * 1024, '\0'));
    const struct {
        const char* name;
        const char* node; // what the node in /dev links to, or nullptr for none
    } cases[] = {
        {"no node", nullptr},
        {"a regular file", "../image"},
        {"a device of characters", "/dev/null"},
    };
    for (const auto& c : cases) {
        if (c.node != nullptr) tree_.link("/dev/loop0", c.node);
        LoopStatus status;
        EXPECT_FALSE(system_.loop_status(kLoop0, folder, -1, status)) << c.name;
    }
    const int file = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    LoopStatus status;
    EXPECT_FALSE(system_.loop_status(kLoop0, folder, file, status)) << "a descriptor of no loop device";
    ::close(file);
}

// A loop device attached for the test (only root may) over a file, from an
// offset on and with a size limit; detached after.
class AttachedLoopDevice {
public:
    AttachedLoopDevice(const std::string& image, std::uint64_t offset, std::uint64_t size_limit)
    {
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
        // Another program may take the free device first: a few tries.
        for (int tries = 0; tries < 5 && control >= 0 && backing >= 0 && fd_ < 0; ++tries) {
            const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (number < 0) break;
            node_ = "/dev/loop" + std::to_string(number);
            fd_ = ::open(node_.c_str(), O_RDWR | O_CLOEXEC);
            if (fd_ >= 0 && ::ioctl(fd_, LOOP_SET_FD, backing) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
        }
        if (control >= 0) ::close(control);
        if (backing >= 0) ::close(backing);
        loop_info64 info{};
        info.lo_offset = offset;
        info.lo_sizelimit = size_limit;
        if (fd_ >= 0 && ::ioctl(fd_, LOOP_SET_STATUS64, &info) != 0) detach();
    }
    ~AttachedLoopDevice() { detach(); }
    AttachedLoopDevice(const AttachedLoopDevice&) = delete;
    AttachedLoopDevice& operator=(const AttachedLoopDevice&) = delete;

    int fd() const { return fd_; }
    const std::string& node() const { return node_; }

private:
    void detach()
    {
        if (fd_ < 0) return;
        ::ioctl(fd_, LOOP_CLR_FD);
        ::close(fd_);
        fd_ = -1;
    }
    std::string node_;
    int fd_ = -1;
};

TEST_F(LinuxReaders, WhatALoopDeviceReads)
{
    const std::string image = tree_.root() + "/image";
    tree_.file("/image", std::string(64 * 1024, '\0'));
    const AttachedLoopDevice loop(image, 4096, 8192);
    if (loop.fd() < 0) GTEST_SKIP() << "no loop device could be attached (root, and a kernel with loop devices)";
    struct stat node{};
    struct stat backing{};
    ASSERT_EQ(::fstat(loop.fd(), &node), 0);
    ASSERT_EQ(::stat(image.c_str(), &backing), 0);
    // A name of its own, which no node of the system's own /dev has.
    const std::string name = "fake-loop";
    const std::string folder = "../../devices/virtual/block/" + name;
    const struct {
        const char* name;
        std::string node; // what the node in /dev under the root links to
        dev_t device;
        int fd;
        bool asked;
    } cases[] = {
        {"by its node", loop.node(), node.st_rdev, -1, true},
        {"by a descriptor open on it", "", node.st_rdev, loop.fd(), true},
        {"a node of another device", loop.node(), makedev(major(node.st_rdev), minor(node.st_rdev) + 1), -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tree_.remove("/dev/" + name);
        if (!c.node.empty()) tree_.link("/dev/" + name, c.node);
        LoopStatus status;
        ASSERT_EQ(system_.loop_status(c.device, folder.c_str(), c.fd, status), c.asked);
        if (!c.asked) continue;
        EXPECT_EQ(status.offset, 4096U);
        EXPECT_EQ(status.size_limit, 8192U);
        EXPECT_EQ(status.backing_device, backing.st_dev);
        EXPECT_EQ(status.backing_inode, backing.st_ino);
        EXPECT_EQ(status.backing_node, 0U);
    }
}

} // namespace
