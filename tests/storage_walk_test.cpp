// The walk over hand-built answers of the system: partitions, loop devices
// and overlays as /sys, the loop ioctls and the mount table would show them.
#include "converter/files/storage/compare.hpp"
#include "converter/files/storage/walk.hpp"

#include <gtest/gtest.h>
#include "storage_printers.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include <sys/sysmacros.h>

namespace {

using namespace converter::storage;

// A system that answers from tables.
class TableSystem final : public System {
public:
    struct Block {
        BlockKind kind = BlockKind::disk;
        dev_t disk = 0;                        // of a partition
        std::uint64_t start = 0, sectors = 0;  // of a partition, and any device's size
        bool place_known = true;
        bool can_ask = true;                   // of a loop device
        LoopStatus loop;
        std::string backing_name;
    };
    std::map<dev_t, Block> blocks;
    std::map<std::string, Looked> files;
    std::map<std::uint64_t, std::string> mounts; // a line of the mount table, by mount number
    std::map<std::uint64_t, std::string> mounts_of_77; // of process 77's, in a mount namespace of its own
    int lines_read = 0;

    std::optional<Looked> look_at(int /*fd*/) noexcept override { return std::nullopt; }
    std::optional<Looked> look_at(const char* name) noexcept override
    {
        const auto found = files.find(name);
        return found != files.end() ? std::optional<Looked>(found->second) : std::nullopt;
    }
    std::optional<struct stat> status_now(int /*fd*/, const char* name) noexcept override
    {
        const std::optional<Looked> file = name != nullptr ? look_at(name) : std::nullopt;
        return file ? std::optional<struct stat>(file->status) : std::nullopt;
    }
    std::int64_t born(int /*fd*/) noexcept override { return 0; }
    // A file's path is the name it was looked at by, as a name in full.
    bool path_of(int /*fd*/, const char* name, char* path, std::size_t size) noexcept override
    {
        if (name == nullptr || name[0] != '/' || std::strlen(name) >= size) return false;
        std::memcpy(path, name, std::strlen(name) + 1);
        return true;
    }
    bool block_folder(dev_t device, BlockFolder& folder) noexcept override
    {
        if (blocks.count(device) == 0) return false;
        std::snprintf(folder, sizeof folder, "%u:%u", major(device), minor(device));
        return true;
    }
    BlockKind block_kind(const char* folder) noexcept override { return block(folder).kind; }
    bool disk_of_partition(const char* folder, dev_t& disk) noexcept override
    {
        disk = block(folder).disk;
        return true;
    }
    bool partition_place(const char* folder, std::uint64_t& start, std::uint64_t& sectors) noexcept override
    {
        start = block(folder).start;
        sectors = block(folder).sectors;
        return block(folder).place_known;
    }
    bool size_in_sectors(const char* folder, std::uint64_t& sectors) noexcept override
    {
        sectors = block(folder).sectors;
        return true;
    }
    bool loop_status(dev_t /*device*/, const char* folder, int /*fd*/, LoopStatus& status) noexcept override
    {
        status = block(folder).loop;
        return block(folder).can_ask;
    }
    bool loop_backing_name(const char* folder, char* name, std::size_t size) noexcept override
    {
        const std::string& backing = block(folder).backing_name;
        if (backing.empty() || backing.size() >= size) return false;
        std::memcpy(name, backing.c_str(), backing.size() + 1);
        return true;
    }
    int mount_line(const char* table, const FileSystem& mounted, MountLine& line) noexcept override
    {
        ++lines_read;
        const auto& lines = std::string(table) == "/proc/self/mountinfo" ? mounts : mounts_of_77;
        const auto found = lines.find(mounted.mount);
        if (found == lines.end()) return ENOENT;
        text_ = found->second;
        return parse_mount_line(text_.data(), line) ? 0 : ENOENT;
    }
    int btrfs_devices(const FileSystem& /*file_system*/, dev_t /*named*/, DeviceNumbers& /*devices*/) noexcept override
    {
        return 0;
    }
    bool overlay_metacopy_by_default() noexcept override { return metacopy_by_default; }
    bool metacopy_by_default = false;

private:
    const Block& block(const char* folder)
    {
        unsigned major_number = 0, minor_number = 0;
        std::sscanf(folder, "%u:%u", &major_number, &minor_number);
        return blocks.at(makedev(major_number, minor_number));
    }
    std::string text_;
};

const dev_t kSda = makedev(8, 0);
const dev_t kSda1 = makedev(8, 1);
const dev_t kSda2 = makedev(8, 2);
const dev_t kTmpfs = makedev(0, 30);

// A file the run opened and asked of the kernel, which showed no other open file.
constexpr Seen kAlone{false, true, true};

Looked looked(mode_t type, dev_t device, ino_t inode, off_t size = 0, FileSystem file_system = {})
{
    Looked file{};
    file.status.st_mode = type | 0644;
    file.status.st_dev = device;
    file.status.st_ino = inode;
    file.status.st_size = size;
    file.file_system = file_system;
    if (file_system.device == 0) file.file_system.device = device;
    return file;
}

Looked block_device(dev_t number)
{
    Looked device = looked(S_IFBLK, makedev(0, 5), 100 + minor(number));
    device.status.st_rdev = number;
    return device;
}

class Walking : public testing::Test {
protected:
    Storage of(const Looked& file, const char* name = nullptr)
    {
        Walk walk(system_);
        return walk.storage_of(file, -1, name);
    }
    bool share(const Looked& a, const Looked& b) { return may_share_a_byte(of(a), of(b)); }

    // A loop device on the file `backing` of tmpfs, from `offset` on, `size_limit` bytes long (0: to its end).
    dev_t loop_on_file(unsigned number, ino_t backing, std::uint64_t offset, std::uint64_t size_limit)
    {
        TableSystem::Block loop;
        loop.kind = System::BlockKind::loop;
        loop.sectors = 64;
        loop.loop = {offset, size_limit, kTmpfs, backing, 0};
        loop.backing_name = "/tmp/image" + std::to_string(backing);
        system_.files[loop.backing_name] = looked(S_IFREG, kTmpfs, backing, 1 << 20);
        system_.blocks[makedev(7, number)] = loop;
        return makedev(7, number);
    }
    // A loop device on the node of the block device `device`.
    dev_t loop_on_device(unsigned number, dev_t device, std::uint64_t offset = 0, std::uint64_t size_limit = 0)
    {
        TableSystem::Block loop;
        loop.kind = System::BlockKind::loop;
        loop.sectors = 64;
        loop.loop = {offset, size_limit, makedev(0, 5), 0, device};
        system_.blocks[makedev(7, number)] = loop;
        return makedev(7, number);
    }
    void partition(dev_t number, std::uint64_t start, std::uint64_t sectors, bool place_known = true)
    {
        TableSystem::Block part;
        part.kind = System::BlockKind::partition;
        part.disk = kSda;
        part.start = start;
        part.sectors = sectors;
        part.place_known = place_known;
        system_.blocks[number] = part;
    }
    // An overlay on mount `mount` whose one lower layer is `lower`, a folder of the file system `below`.
    FileSystem overlay(std::uint64_t mount, const std::string& lower, const FileSystem& below)
    {
        const FileSystem mounted{makedev(0, static_cast<unsigned>(mount)), mount, FileSystem::Kind::overlay};
        system_.mounts[mount] = std::to_string(mount) + " 1 0:" + std::to_string(mount) + " / /o" + std::to_string(mount) +
                                " rw - overlay overlay rw,lowerdir=" + lower;
        system_.files[lower] = looked(S_IFDIR, below.device, 2, 0, below);
        return mounted;
    }

    TableSystem system_;
};

TEST_F(Walking, PartitionsAreTheirPlacesInTheirDisk)
{
    system_.blocks[kSda] = {};
    partition(kSda1, 2048, 2048);
    partition(kSda2, 4096, 4096);
    const Looked in_first = looked(S_IFREG, kSda1, 12, 100);
    EXPECT_FALSE(share(in_first, looked(S_IFREG, kSda2, 12, 100))) << "files of adjacent partitions";
    EXPECT_TRUE(share(in_first, block_device(kSda))) << "a file and its partition's disk";
    EXPECT_TRUE(share(block_device(kSda1), block_device(kSda1)));
    // A loop device on the disk's node, on its last sector of the first partition, and on the first of the next.
    EXPECT_TRUE(share(in_first, block_device(loop_on_device(1, kSda, 4095 * 512, 512))));
    EXPECT_FALSE(share(in_first, block_device(loop_on_device(2, kSda, 4096 * 512, 512))));
    EXPECT_TRUE(share(looked(S_IFREG, kSda2, 12, 100), block_device(loop_on_device(3, kSda, 4096 * 512, 512))));
}

// The kernel reads a partition table's entries as they are, overlapping or not.
TEST_F(Walking, PartitionsWhosePlacesOverlap)
{
    system_.blocks[kSda] = {};
    partition(kSda1, 2048, 2048);
    partition(kSda2, 4000, 4096);
    EXPECT_TRUE(share(looked(S_IFREG, kSda1, 12, 100), looked(S_IFREG, kSda2, 13, 100)));
}

TEST_F(Walking, PartitionsWhosePlacesCannotBeRead)
{
    system_.blocks[kSda] = {};
    partition(kSda1, 0, 0, false);
    partition(kSda2, 0, 0, false);
    EXPECT_FALSE(share(looked(S_IFREG, kSda1, 12, 100), looked(S_IFREG, kSda2, 13, 100)))
        << "two partitions are meant not to overlap";
    EXPECT_TRUE(share(looked(S_IFREG, kSda1, 12, 100), block_device(kSda)));
}

TEST_F(Walking, LoopDevicesWithAnOffsetAndASizeLimit)
{
    const dev_t limited = loop_on_file(1, 5, 1024, 2048); // bytes 1024 to 3072 of the image
    EXPECT_FALSE(share(block_device(limited), block_device(loop_on_file(2, 5, 3072, 0))));
    EXPECT_TRUE(share(block_device(limited), block_device(loop_on_file(3, 5, 3071, 0))));
    EXPECT_FALSE(share(block_device(limited), block_device(loop_on_file(4, 5, 0, 1024))));
    EXPECT_TRUE(share(block_device(limited), block_device(loop_on_file(5, 5, 0, 1025))));
    EXPECT_FALSE(share(block_device(limited), block_device(loop_on_file(6, 6, 1024, 2048)))) << "another image";
    EXPECT_TRUE(share(block_device(limited), looked(S_IFREG, kTmpfs, 5, 1 << 20))) << "its image";
    EXPECT_FALSE(share(block_device(limited), looked(S_IFREG, kTmpfs, 6, 1 << 20))) << "another file of its file system";
}

// A partition of a loop device is a range of the image from the device's offset on.
TEST_F(Walking, PartitionOfALoopDevice)
{
    const dev_t loop = loop_on_file(1, 5, 4096, 0);
    TableSystem::Block part;
    part.kind = System::BlockKind::partition;
    part.disk = loop;
    part.start = 8;
    part.sectors = 8;
    system_.blocks[makedev(259, 1)] = part; // bytes 4096 + 4096 to 4096 + 8192 of the image
    const Looked in_partition = looked(S_IFREG, makedev(259, 1), 12, 100);
    EXPECT_TRUE(share(in_partition, block_device(loop_on_file(2, 5, 12287, 1))));
    EXPECT_TRUE(share(in_partition, block_device(loop_on_file(3, 5, 8191, 2))));
    EXPECT_FALSE(share(in_partition, block_device(loop_on_file(4, 5, 12288, 0))));
    EXPECT_FALSE(share(in_partition, block_device(loop_on_file(5, 5, 0, 8192))));
}

// A loop device beneath another that cannot be asked what it reads may hold anything.
TEST_F(Walking, LowerLoopDeviceThatCannotBeAsked)
{
    const dev_t lower = loop_on_file(0, 5, 0, 0);
    const dev_t upper = loop_on_device(1, lower);
    const Looked unrelated = looked(S_IFREG, kTmpfs, 99, 100);
    EXPECT_FALSE(share(block_device(upper), unrelated));
    system_.blocks[lower].can_ask = false;
    EXPECT_TRUE(share(block_device(upper), unrelated));
}

// Overlays whose layers are overlays are followed a few deep; deeper, a file
// of them stands for anything.
TEST_F(Walking, OverlaysOnOverlays)
{
    const FileSystem tmpfs{kTmpfs, 20, FileSystem::Kind::plain};
    FileSystem below = tmpfs;
    const Looked unrelated = looked(S_IFREG, makedev(0, 99), 77, 1);
    // Four overlays are followed down to the lowest one's layer; a fifth stands for anything.
    for (int depth = 1; depth <= 5; ++depth) {
        below = overlay(40 + static_cast<std::uint64_t>(depth), "/layer" + std::to_string(depth), below);
        const Looked file = looked(S_IFREG, below.device, 5, 100, below);
        EXPECT_EQ(share(file, unrelated), depth > 4) << depth << " overlays";
        EXPECT_TRUE(share(file, looked(S_IFREG, kTmpfs, 5, 1))) << "the file of the lowest layer, " << depth << " deep";
        if (depth <= 4) {
            EXPECT_FALSE(share(file, looked(S_IFREG, kTmpfs, 6, 1))) << "another file of its file system, " << depth << " deep";
        }
    }
}

// An overlay's layers cannot all be seen: its files stand for anything.
TEST_F(Walking, OverlaysPartlySeen)
{
    const FileSystem tmpfs{kTmpfs, 20, FileSystem::Kind::plain};
    const Looked unrelated = looked(S_IFREG, makedev(0, 99), 77, 1);
    const FileSystem seen = overlay(50, "/seen", tmpfs);
    EXPECT_FALSE(share(looked(S_IFREG, seen.device, 5, 100, seen), unrelated));
    system_.mounts[51] = "51 1 0:51 / /o51 rw - overlay overlay rw,lowerdir=relative";
    system_.mounts[52] = "52 1 0:52 / /o52 rw - overlay overlay rw,lowerdir=/seen:/gone";
    system_.mounts[54] = "54 1 0:54 / / rw - overlay overlay rw,lowerdir=/gone";
    system_.mounts[55] = "55 1 0:55 / / rw - overlay overlay rw,lowerdir=/seen:/gone";
    const struct {
        std::uint64_t mount;
        const char* why;
        bool anything;
    } cases[] = {
        {51, "a layer named relative to a folder not known", true},
        {52, "a layer whose name leads nowhere now", true},
        {53, "not in the mount table", true},
        {54, "the root this process sees, whose layers are out of its sight", false},
        {55, "the root this process sees, some of whose layers' names lead somewhere and some not", true},
    };
    for (const auto& c : cases) {
        const FileSystem mounted{makedev(0, static_cast<unsigned>(c.mount)), c.mount, FileSystem::Kind::overlay};
        EXPECT_EQ(share(looked(S_IFREG, mounted.device, 5, 100, mounted), unrelated), c.anything) << c.why;
    }
}

// A file system on no block device is held in the image its mount names
// (erofs mounted from a file), or the block device; a name relative to
// where it was mounted leads nowhere known. A file system in memory is
// held in nothing, and its mount is not looked up.
TEST_F(Walking, FileSystemsMountedFromAFile)
{
    system_.files["/images/e.erofs"] = looked(S_IFREG, kTmpfs, 5, 1 << 20);
    system_.mounts[60] = "60 1 0:60 / /m rw - erofs /images/e.erofs ro";
    system_.mounts[61] = "61 1 0:61 / /m2 rw - fuse.fuse2fs e.erofs rw";
    system_.files["e.erofs"] = system_.files["/images/e.erofs"]; // where this process stands, not where it was mounted
    system_.blocks[kSda] = {};
    system_.files["/dev/sda"] = block_device(kSda);
    system_.mounts[62] = "62 1 0:62 / /m3 rw - fuse.ntfs-3g /dev/sda rw";
    const Looked in_image = looked(S_IFREG, makedev(0, 60), 12, 100, {makedev(0, 60), 60, FileSystem::Kind::plain});
    EXPECT_TRUE(share(in_image, looked(S_IFREG, kTmpfs, 5, 1 << 20))) << "the image";
    EXPECT_FALSE(share(in_image, looked(S_IFREG, kTmpfs, 6, 1 << 20))) << "another file beside the image";
    EXPECT_FALSE(share(in_image, looked(S_IFREG, makedev(0, 60), 13, 100, {makedev(0, 60), 60, FileSystem::Kind::plain})))
        << "another file of the image";
    // A name relative to where it was mounted leads to no image known: the
    // image may be any regular file that no lease showed alone.
    const Looked named_relative = looked(S_IFREG, makedev(0, 61), 12, 100, {makedev(0, 61), 61, FileSystem::Kind::plain});
    EXPECT_TRUE(share(named_relative, looked(S_IFREG, kTmpfs, 5, 1 << 20))) << "a file no lease showed alone";
    const Storage shown_alone = of(looked(S_IFREG, kTmpfs, 5, 1 << 20));
    EXPECT_FALSE(may_share_a_byte(of(named_relative), {shown_alone, kAlone})) << "a file the kernel showed alone";
    EXPECT_FALSE(share(named_relative, looked(S_IFCHR, kTmpfs, 6, 0))) << "a device of characters";
    // Another machine's (host:path), or a name in full that leads nowhere here, is no image of this one.
    system_.mounts[63] = "63 1 0:63 / /m4 rw - nfs4 server:/export rw";
    system_.mounts[64] = "64 1 0:64 / /m5 rw - cifs //server/share rw";
    for (const unsigned number : {63U, 64U}) {
        const Looked remote = looked(S_IFREG, makedev(0, number), 12, 100, {makedev(0, number), number, FileSystem::Kind::plain});
        EXPECT_FALSE(share(remote, looked(S_IFREG, kTmpfs, 5, 1 << 20))) << "mount " << number;
    }
    const Looked on_device = looked(S_IFREG, makedev(0, 62), 12, 100, {makedev(0, 62), 62, FileSystem::Kind::plain});
    EXPECT_TRUE(share(on_device, block_device(kSda)));
    const int read = system_.lines_read;
    EXPECT_FALSE(share(looked(S_IFREG, kTmpfs, 12, 100, {kTmpfs, 20, FileSystem::Kind::memory}),
                       looked(S_IFREG, kTmpfs, 13, 100, {kTmpfs, 20, FileSystem::Kind::memory})));
    EXPECT_EQ(system_.lines_read, read) << "the mount table read for a file system in memory";
}

// A FUSE mirror of a folder (bindfs) shows the folder's files under its own
// device, with their numbers: each is the folder's file of the same name,
// where that shows the same number, and is held in all that holds it.
TEST_F(Walking, MirrorsOfAFolder)
{
    const FileSystem disk{kSda1, 20, FileSystem::Kind::plain};
    system_.blocks[kSda1] = {};
    system_.files["/srv/real"] = looked(S_IFDIR, kSda1, 2, 0, disk);
    system_.files["/srv/real/f"] = looked(S_IFREG, kSda1, 7, 100, disk);
    system_.files["/srv/real/sub"] = looked(S_IFDIR, kSda1, 8, 0, disk);
    system_.files["/srv/real/sub/g"] = looked(S_IFREG, kSda1, 9, 100, disk);
    system_.mounts[70] = "70 1 0:70 / /m/bf rw,nosuid - fuse /srv/real rw,user_id=0";
    system_.mounts[71] = "71 1 0:71 /sub /m/part rw - fuse /srv/real rw"; // a folder of the mirror mounted
    const FileSystem mirror{makedev(0, 70), 70, FileSystem::Kind::plain};
    const FileSystem part{makedev(0, 71), 71, FileSystem::Kind::plain};
    // Each file of a mirror as its daemon shows it, by its name.
    const auto shown = [this](const char* name, mode_t type, const FileSystem& mounted, ino_t inode, off_t size) {
        system_.files[name] = looked(type, mounted.device, inode, size, mounted);
        return of(system_.files[name], name);
    };
    const Storage real_f = of(system_.files["/srv/real/f"]);
    const Storage mirrored_f = shown("/m/bf/f", S_IFREG, mirror, 7, 100);
    EXPECT_TRUE(may_share_a_byte(mirrored_f, real_f)) << "its file";
    EXPECT_TRUE(may_share_a_byte(real_f, mirrored_f)) << "the other way";
    EXPECT_FALSE(may_share_a_byte(mirrored_f, of(looked(S_IFREG, kSda1, 10, 100, disk))))
        << "another file of the folder's file system";
    EXPECT_FALSE(may_share_a_byte(mirrored_f, of(looked(S_IFREG, kTmpfs, 7, 100)))) << "a file of another file system with its number";
    EXPECT_TRUE(may_share_a_byte(shown("/m/part/g", S_IFREG, part, 9, 100), of(system_.files["/srv/real/sub/g"])))
        << "through the folder the mount shows";
    EXPECT_TRUE(may_share_a_byte(shown("/m/bf/sub", S_IFDIR, mirror, 8, 0), of(block_device(kSda1))))
        << "a folder of the mirror is held in the folder's device";
    // Where the folder's file of that name is not the one the mirror shows
    // (another number, size or time of change: a decoy on a file system
    // mounted over the folder), or there is none, the mirror's file may be
    // any file.
    const Storage unrelated = of(looked(S_IFREG, kTmpfs, 99, 100));
    system_.files["/srv/real/h"] = looked(S_IFREG, kSda1, 11, 100, disk);
    system_.files["/srv/real/c"] = looked(S_IFREG, kSda1, 12, 100, disk);
    system_.files["/srv/real/c"].status.st_ctim.tv_nsec = 1;
    const struct {
        const char* name;
        ino_t inode;
        off_t size;
        const char* why;
    } unknown[] = {
        {"/m/bf/h", 6, 100, "another number"},
        {"/m/bf/h", 11, 99, "another size"},
        {"/m/bf/c", 12, 100, "another time of change"},
        {"/m/bf/gone", 13, 100, "no file of that name"},
    };
    for (const auto& c : unknown) EXPECT_TRUE(may_share_a_byte(shown(c.name, S_IFREG, mirror, c.inode, c.size), unrelated)) << c.why;
    system_.files["/elsewhere/f"] = looked(S_IFREG, mirror.device, 7, 100, mirror);
    EXPECT_TRUE(may_share_a_byte(of(system_.files["/elsewhere/f"], "/elsewhere/f"), unrelated)) << "a path not under the mount";
    // A file system mounted over the folder after the mirror was (a mount of
    // a higher number) with a file of that name, number, size and times.
    const FileSystem decoy{kSda2, 80, FileSystem::Kind::plain};
    system_.blocks[kSda2] = {};
    system_.files["/srv/real/d"] = looked(S_IFREG, kSda2, 14, 100, decoy);
    system_.mounts[80] = "80 1 8:2 / /srv/real rw - ext4 /dev/sda2 rw";
    EXPECT_TRUE(may_share_a_byte(shown("/m/bf/d", S_IFREG, mirror, 14, 100), unrelated)) << "a decoy mounted since";
    // One mounted since above the folder (a container's home bound in again) is not over it.
    const FileSystem above{kSda2, 81, FileSystem::Kind::plain};
    system_.mounts[81] = "81 1 8:2 / /srv rw - ext4 /dev/sda2 rw";
    system_.files["/srv/real/e"] = looked(S_IFREG, kSda2, 15, 100, above);
    EXPECT_FALSE(may_share_a_byte(shown("/m/bf/e", S_IFREG, mirror, 15, 100), unrelated)) << "a mount above the folder";
    // A mirror whose folder's name leads nowhere now (renamed since) may hold anything.
    system_.mounts[74] = "74 1 0:74 / /m/gone rw - fuse /srv/renamed rw";
    const FileSystem gone{makedev(0, 74), 74, FileSystem::Kind::plain};
    EXPECT_TRUE(may_share_a_byte(shown("/m/gone/f", S_IFREG, gone, 7, 100), unrelated)) << "its folder renamed";
}

// A FUSE file system whose mount names nothing it is held in
// (fuse-overlayfs): the file of another device with the number it shows is
// the file it passes through; any other is that only where its image may be.
TEST_F(Walking, FuseFileSystemsThatNameNothing)
{
    system_.mounts[72] = "72 1 0:72 / /merged rw - fuse.fuse-overlayfs fuse-overlayfs rw,user_id=0";
    const FileSystem merged{makedev(0, 72), 72, FileSystem::Kind::plain};
    // As the run sees two files it opened and whose leases the kernel granted.
    const auto both_alone = [this](const Looked& a, const Looked& b) {
        return may_share_a_byte({of(a), kAlone}, {of(b), kAlone});
    };
    const Looked shown = looked(S_IFREG, merged.device, 7, 100, merged);
    EXPECT_TRUE(both_alone(shown, looked(S_IFREG, kSda1, 7, 100))) << "a lower file";
    EXPECT_FALSE(both_alone(shown, looked(S_IFREG, kSda1, 8, 100))) << "another file";
    EXPECT_FALSE(both_alone(shown, looked(S_IFREG, merged.device, 8, 100, merged))) << "another file it shows";
    EXPECT_TRUE(share(shown, looked(S_IFREG, kSda1, 8, 100))) << "another file no lease showed alone";
}

// fuse-overlayfs (by its kind) is an overlay of folders, never mounted from
// an image: a file no lease showed alone is taken for the file it passes
// through only by its number, or, as a copy up may have it, by its size.
TEST_F(Walking, FuseOverlaysOfFoldersItDoesNotName)
{
    system_.mounts[73] = "73 1 0:73 / /root rw - fuse.fuse-overlayfs fuse-overlayfs rw,user_id=0";
    const FileSystem root{makedev(0, 73), 73, FileSystem::Kind::plain};
    const Looked shown = looked(S_IFREG, root.device, 7, 100, root);
    EXPECT_TRUE(share(shown, looked(S_IFREG, kSda1, 7, 500))) << "its lower file";
    EXPECT_TRUE(share(shown, looked(S_IFREG, kSda1, 8, 100))) << "a copy of its size";
    // Its size as the daemon shows it now, where the kernel kept an older one.
    system_.files["/root/grown"] = looked(S_IFREG, root.device, 9, 503, root);
    EXPECT_TRUE(may_share_a_byte(of(looked(S_IFREG, root.device, 9, 500, root), "/root/grown"),
                                 of(looked(S_IFREG, kSda1, 10, 503))))
        << "a copy of the size it has now";
    EXPECT_FALSE(share(shown, looked(S_IFREG, kSda1, 8, 500))) << "another file";
    EXPECT_FALSE(share(looked(S_IFDIR, root.device, 2, 0, root), looked(S_IFREG, kSda1, 8, 500)))
        << "its folder, where a new file is made, and another file";
}

// An overlay's files are taken for files of other numbers by size and birth
// time only with metacopy (said, or the driver's default) or a layer that
// holds data only, or where the other file may be held unseen.
TEST_F(Walking, OverlaysThatNeedGuesses)
{
    const FileSystem tmpfs{kTmpfs, 20, FileSystem::Kind::plain};
    system_.files["/l"] = looked(S_IFDIR, kTmpfs, 2, 0, tmpfs);
    const FileSystem data{makedev(0, 31), 21, FileSystem::Kind::plain};
    system_.files["/d"] = looked(S_IFDIR, data.device, 3, 0, data);
    // An overlay whose layer is an overlay (of its own mount).
    const FileSystem beneath{makedev(0, 69), 69, FileSystem::Kind::overlay};
    system_.mounts[69] = "69 1 0:69 / /beneath rw - overlay overlay rw,lowerdir=/l";
    system_.files["/o"] = looked(S_IFDIR, beneath.device, 4, 0, beneath);
    const struct {
        const char* options;
        bool metacopy_by_default;
        bool guesses;
    } cases[] = {
        {"rw,lowerdir=/l", false, false},
        {"rw,lowerdir=/l,metacopy=on", false, true},
        {"rw,lowerdir=/l", true, true},
        {"rw,lowerdir=/l,metacopy=off", true, false},
        {"rw,lowerdir=/l::/d", false, true},
        {"rw,lowerdir=/o", false, true},
    };
    std::uint64_t mount = 70;
    for (const auto& c : cases) {
        system_.metacopy_by_default = c.metacopy_by_default;
        system_.mounts[mount] = std::to_string(mount) + " 1 0:" + std::to_string(mount) + " / /o rw - overlay overlay " + c.options;
        const FileSystem mounted{makedev(0, static_cast<unsigned>(mount)), mount, FileSystem::Kind::overlay};
        const Storage overlay_file = of(looked(S_IFREG, mounted.device, 40, 100, mounted));
        const Storage same_size = of(looked(S_IFREG, kTmpfs, 41, 100, tmpfs));
        EXPECT_EQ(may_share_a_byte(overlay_file, {same_size, kAlone}), c.guesses) << c.options << (c.metacopy_by_default ? " (metacopy by default)" : "");
        ++mount;
    }
}

// A file reached through another process's root folder, on an overlay
// mounted in that process's mount namespace alone: its mount table names the
// overlay, with layers named from that root.
TEST_F(Walking, OverlayOfAnotherMountNamespace)
{
    const FileSystem tmpfs{kTmpfs, 20, FileSystem::Kind::plain};
    system_.mounts_of_77[90] = "90 1 0:90 / /merged rw - overlay overlay rw,lowerdir=/lower";
    system_.files["/proc/77/root/lower"] = looked(S_IFDIR, kTmpfs, 2, 0, tmpfs);
    const FileSystem mounted{makedev(0, 90), 90, FileSystem::Kind::overlay};
    const Looked file = looked(S_IFREG, mounted.device, 5, 100, mounted);
    const Looked unrelated = looked(S_IFREG, makedev(0, 99), 77, 1);
    EXPECT_FALSE(may_share_a_byte(of(file, "/proc/77/root/merged/a"), of(unrelated)));
    EXPECT_TRUE(may_share_a_byte(of(file, "/proc/77/root/merged/a"), of(looked(S_IFREG, kTmpfs, 5, 1))))
        << "its lower layer's file";
    EXPECT_TRUE(may_share_a_byte(of(file, "/merged/a"), of(unrelated))) << "not in this process's mount table";
    EXPECT_TRUE(may_share_a_byte(of(file, "/proc/777/root/merged/a"), of(unrelated))) << "another process's";
}

// A name through another process's root whose mount is this process's too
// (a folder it shares) is found in this process's mount table.
TEST_F(Walking, ThroughAnotherRootIntoThisProcesssMounts)
{
    const FileSystem tmpfs{kTmpfs, 20, FileSystem::Kind::plain};
    system_.mounts[91] = "91 1 0:91 / /shared rw - overlay overlay rw,lowerdir=/lower91";
    system_.files["/lower91"] = looked(S_IFDIR, kTmpfs, 2, 0, tmpfs);
    const FileSystem mounted{makedev(0, 91), 91, FileSystem::Kind::overlay};
    const Looked file = looked(S_IFREG, mounted.device, 5, 100, mounted);
    EXPECT_FALSE(may_share_a_byte(of(file, "/proc/77/root/shared/a"), of(looked(S_IFREG, makedev(0, 99), 77, 1))));
}

// A loop device on a file of an overlay: the file of a layer that holds it,
// by the number the overlay shows, and what holds the layers.
TEST_F(Walking, LoopDeviceOnAFileOfAnOverlay)
{
    system_.blocks[kSda] = {};
    partition(kSda1, 2048, 2048);
    const FileSystem ext4{kSda1, 22, FileSystem::Kind::plain};
    const FileSystem mounted = overlay(95, "/lower95", ext4);
    TableSystem::Block loop;
    loop.kind = System::BlockKind::loop;
    loop.sectors = 64;
    loop.loop = {0, 0, mounted.device, 300, 0};
    loop.backing_name = "/o95/image";
    system_.files[loop.backing_name] = looked(S_IFREG, mounted.device, 300, 1 << 20, mounted);
    system_.blocks[makedev(7, 9)] = loop;
    const Looked device = block_device(makedev(7, 9));
    EXPECT_TRUE(share(device, looked(S_IFREG, kSda1, 300, 5))) << "the lower layer's file of that number";
    EXPECT_FALSE(share(device, looked(S_IFREG, kSda1, 301, 5))) << "another file of the lower layer's file system";
    EXPECT_TRUE(share(device, block_device(kSda))) << "the disk beneath the lower layer";
}

// A layer that holds data only holds a file's data under a name and a number
// of its own: any file of its file system may be it.
TEST_F(Walking, LayerThatHoldsDataOnly)
{
    const FileSystem tmpfs{kTmpfs, 20, FileSystem::Kind::plain};
    const FileSystem data{makedev(0, 32), 23, FileSystem::Kind::plain};
    system_.files["/meta"] = looked(S_IFDIR, kTmpfs, 2, 0, tmpfs);
    system_.files["/data"] = looked(S_IFDIR, data.device, 2, 0, data);
    system_.mounts[96] = "96 1 0:96 / /o96 rw - overlay overlay rw,lowerdir=/meta::/data";
    const FileSystem mounted{makedev(0, 96), 96, FileSystem::Kind::overlay};
    const Looked file = looked(S_IFREG, mounted.device, 5, 100, mounted);
    EXPECT_TRUE(share(file, looked(S_IFREG, data.device, 900, 7))) << "a file of the data layer's file system";
    EXPECT_FALSE(share(file, looked(S_IFREG, kTmpfs, 900, 7))) << "another file of the metadata layer's file system";
}

} // namespace

namespace {

// A loop device from an offset on holds its backing file's bytes from there:
// the file is at least the offset and the device's size long, which is what
// links it to a file of an overlay that shows no number of its data's file.
TEST_F(Walking, SizeOfALoopDevicesBackingFile)
{
    system_.metacopy_by_default = true;
    const FileSystem data{makedev(0, 33), 24, FileSystem::Kind::plain};
    const FileSystem mounted = overlay(97, "/lower97", data);
    const dev_t loop = loop_on_file(1, 5, 4096, 0); // 64 sectors from byte 4096 on: a file of 36864 bytes or up to 511 more
    const struct {
        off_t size;
        bool share;
    } cases[] = {{36863, false}, {36864, true}, {37375, true}, {37376, false}, {32768, false}};
    for (const auto& c : cases) {
        const Storage file = of(looked(S_IFREG, mounted.device, 40, c.size, mounted));
        const Storage device = of(block_device(loop));
        EXPECT_EQ(may_share_a_byte(file, device), c.share)
            << "an overlay's file of " << c.size << " bytes: " << testing::PrintToString(file) << " and "
            << testing::PrintToString(device);
    }
}

// A layer that holds data only, on the file system of a layer named before
// it: that file system holds the data of the overlay's files under names and
// numbers of its own, so any file of it may be one.
TEST_F(Walking, LayerThatHoldsDataOnlyBesideAnotherLayer)
{
    const FileSystem tmpfs{kTmpfs, 20, FileSystem::Kind::plain};
    system_.files["/meta98"] = looked(S_IFDIR, kTmpfs, 2, 0, tmpfs);
    system_.files["/data98"] = looked(S_IFDIR, kTmpfs, 3, 0, tmpfs);
    const struct {
        const char* options;
        bool share;
    } cases[] = {
        {"rw,lowerdir=/meta98::/data98", true},
        {"rw,lowerdir=/meta98:/data98", false},
    };
    std::uint64_t mount = 98;
    for (const auto& c : cases) {
        system_.mounts[mount] = std::to_string(mount) + " 1 0:" + std::to_string(mount) + " / /o rw - overlay overlay " + c.options;
        const FileSystem mounted{makedev(0, static_cast<unsigned>(mount)), mount, FileSystem::Kind::overlay};
        const Storage file = of(looked(S_IFREG, mounted.device, 5, 100, mounted));
        const Storage other = of(looked(S_IFREG, kTmpfs, 900, 7, tmpfs));
        EXPECT_EQ(may_share_a_byte(file, other), c.share)
            << c.options << ": " << testing::PrintToString(file) << " and " << testing::PrintToString(other);
        EXPECT_FALSE(may_share_a_byte(file, of(looked(S_IFREG, makedev(0, 33), 900, 7)))) << c.options << ": another file system";
        ++mount;
    }
}

} // namespace

// The files behind a name, its mount's root folder included.
#include "converter/files/storage/behind.hpp"

#include <set>

namespace {

// A FUSE file system mounted from an image named in full is no mirror: it is
// held in that image. One whose source names a folder only relative to where
// it was mounted is none either. A mirror's folder file is found through the
// folder its mount shows, and where it is no longer of its kind, the
// mirror's file may be any file.
TEST_F(Walking, FuseFileSystemsThatAreNoMirrors)
{
    const FileSystem disk{kSda1, 20, FileSystem::Kind::plain};
    system_.blocks[kSda1] = {};
    system_.files["/images/f.img"] = looked(S_IFREG, kSda1, 5, 1 << 20, disk);
    system_.files["data"] = looked(S_IFDIR, kSda1, 6, 0, disk); // a folder where this process stands
    system_.mounts[73] = "73 1 0:73 / /m73 rw - fuse.fuse2fs /images/f.img rw";
    system_.mounts[74] = "74 1 0:74 / /m74 rw - fuse.sshfs data rw";
    const FileSystem from_image{makedev(0, 73), 73, FileSystem::Kind::plain};
    const FileSystem relative{makedev(0, 74), 74, FileSystem::Kind::plain};
    const Looked unrelated = looked(S_IFREG, kTmpfs, 99, 100);
    const Looked in_image = looked(S_IFREG, from_image.device, 12, 100, from_image);
    EXPECT_TRUE(may_share_a_byte(of(in_image, "/m73/f"), of(looked(S_IFREG, kSda1, 5, 1 << 20, disk)))) << "its image";
    EXPECT_FALSE(may_share_a_byte(of(in_image, "/m73/f"), of(unrelated))) << "another file";
    const Looked in_relative = looked(S_IFREG, relative.device, 12, 100, relative);
    EXPECT_FALSE(may_share_a_byte(of(in_relative, "/m74/f"), {of(unrelated), kAlone})) << "a file the kernel showed alone";

    system_.files["/srv/real"] = looked(S_IFDIR, kSda1, 2, 0, disk);
    system_.files["/srv/real/sub"] = looked(S_IFDIR, kSda1, 8, 0, disk);
    system_.files["/srv/real/sub/g"] = looked(S_IFREG, kSda1, 9, 100, disk);
    system_.mounts[75] = "75 1 0:75 /sub /m75 rw - fuse.bindfs /srv/real rw";
    system_.mounts[76] = "76 1 0:76 / /m76 rw - fuse /srv/real rw";
    const FileSystem part{makedev(0, 75), 75, FileSystem::Kind::plain};
    const FileSystem whole{makedev(0, 76), 76, FileSystem::Kind::plain};
    // The mirror's files as its daemon shows them, by their names.
    system_.files["/m75/g"] = looked(S_IFREG, part.device, 9, 100, part);
    system_.files["/m76/sub"] = looked(S_IFREG, whole.device, 8, 0, whole);
    EXPECT_FALSE(may_share_a_byte(of(looked(S_IFREG, part.device, 9, 100, part), "/m75/g"), of(looked(S_IFREG, kSda1, 10, 100, disk))))
        << "another file of the folder's file system, through the folder the mount shows";
    EXPECT_TRUE(may_share_a_byte(of(looked(S_IFREG, whole.device, 8, 0, whole), "/m76/sub"), of(unrelated)))
        << "a folder under the name of the mirror's file";
}

// A loop device's backing file is as long as its offset and the device.
TEST_F(Walking, LoopDeviceOnAFileAnOverlayMayShowBySize)
{
    const FileSystem tmpfs{kTmpfs, 20, FileSystem::Kind::plain};
    system_.files["/l98"] = looked(S_IFDIR, kTmpfs, 2, 0, tmpfs);
    system_.mounts[98] = "98 1 0:98 / /o98 rw - overlay overlay rw,lowerdir=/l98,metacopy=on";
    const FileSystem mounted{makedev(0, 98), 98, FileSystem::Kind::overlay};
    const dev_t loop = loop_on_file(1, 5, 4096, 0); // 64 sectors from byte 4096 on
    EXPECT_TRUE(share(block_device(loop), looked(S_IFREG, mounted.device, 40, 4096 + 64 * 512, mounted)))
        << "an overlay's file of the backing file's size";
    EXPECT_FALSE(share(block_device(loop), looked(S_IFREG, mounted.device, 40, 64 * 512, mounted)))
        << "an overlay's file of the device's size alone";
}

// The files behind an overlay's name and a mirror's: each layer's file, and
// the folder's, under the folder the mount shows.
TEST_F(Walking, FilesBehindAName)
{
    const FileSystem tmpfs{kTmpfs, 20, FileSystem::Kind::plain};
    system_.mounts[99] = "99 1 0:99 /sub /b99 rw - overlay overlay rw,lowerdir=/l99,upperdir=/u99,workdir=/w99";
    const FileSystem overlay99{makedev(0, 99), 99, FileSystem::Kind::overlay};
    system_.files["/b99/f"] = looked(S_IFREG, overlay99.device, 5, 10, overlay99);
    system_.files["/l99/sub/f"] = looked(S_IFREG, kTmpfs, 5, 10, tmpfs);
    system_.files["/u99/sub/f"] = looked(S_IFREG, kTmpfs, 6, 10, tmpfs);
    system_.files["/l99/f"] = looked(S_IFREG, kTmpfs, 7, 10, tmpfs); // not behind it: outside the mount's root
    system_.mounts[70] = "70 1 0:70 / /m/bf rw - fuse /srv/real rw";
    const FileSystem mirror{makedev(0, 70), 70, FileSystem::Kind::plain};
    system_.files["/m/bf/f"] = looked(S_IFREG, mirror.device, 7, 10, mirror);
    system_.files["/srv/real/f"] = looked(S_IFREG, kTmpfs, 8, 10, tmpfs);
    const auto behind = [this](const char* name) {
        const NamesBehind found = names_behind(system_, name);
        std::set<std::string> names;
        for (std::size_t i = 0; i < found.count; ++i) names.insert(found.names[i]);
        return names;
    };
    EXPECT_EQ(behind("/b99/f"), (std::set<std::string>{"/l99/sub/f", "/u99/sub/f"}));
    EXPECT_EQ(behind("/m/bf/f"), (std::set<std::string>{"/srv/real/f"}));
    EXPECT_EQ(behind("/srv/real/f"), (std::set<std::string>{})) << "a file of no overlay or mirror";
}

} // namespace
