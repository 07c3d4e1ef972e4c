// What the walk (walk.hpp) asks of the system: readers that only read and
// return what they read, behind one interface, so that the walk can be
// followed over hand-built answers just as well. On Linux they read one
// file's stat, statx and statfs, /sys for block devices, the loop ioctls and
// the mount table (linux_system.cpp); elsewhere the device number a file
// shows is all there is (portable_system.cpp). The build picks one.
#pragma once

#include "mount_table.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <sys/stat.h>

namespace converter::storage {

// A file system as a file of it shows it: the device number its files show,
// the mount it is seen through (0 where the system does not say), and its
// kind.
struct FileSystem {
    enum class Kind : std::uint8_t {
        plain,   // held in the device its files show, or, where that is no block device, in what it was
                 // mounted from, where its mount names a file or a block device (erofs from an image)
        memory,  // held in memory alone (tmpfs, proc, sysfs): nothing beneath it
        overlay, // its files are in its layers, which its mount names
        btrfs,   // its files are on each of its devices
    };
    dev_t device = 0;
    std::uint64_t mount = 0;
    Kind kind = Kind::plain;
    // A btrfs file system's own identifier (its UUID), which names its folder
    // in /sys/fs/btrfs, where known.
    bool has_id = false;
    std::array<std::uint8_t, 16> id{};
};

// All that is read of one file: how it looks, its file system, when it was
// made (in nanoseconds, or 0 where the system does not say).
struct Looked {
    struct stat status;
    FileSystem file_system;
    std::int64_t born = 0;
};

// What a loop device reads and writes: its backing file (by its device and
// inode numbers), or the block device that file is a node of; from `offset`
// on, `size_limit` bytes (0: to the end).
struct LoopStatus {
    std::uint64_t offset = 0;
    std::uint64_t size_limit = 0;
    dev_t backing_device = 0;
    ino_t backing_inode = 0;
    dev_t backing_node = 0; // 0 where the backing file is not a block device's node
};

// Block devices a file system is on, as /sys lists them.
struct DeviceNumbers {
    std::array<dev_t, 9> numbers{};
    std::size_t count = 0;
    bool too_many = false;
};

// A block device's folder in /sys, relative to /sys/dev/block.
using BlockFolder = char[256];

class System {
public:
    System() = default;
    System(const System&) = delete;
    System& operator=(const System&) = delete;
    virtual ~System() = default;

    // --- One file
    // The file open on `fd`.
    virtual std::optional<Looked> look_at(int fd) noexcept = 0;
    // The file `name` names, all of it read of one file even while the name
    // is turned to another.
    virtual std::optional<Looked> look_at(const char* name) noexcept = 0;
    // How the file open on `fd` (or, where that is -1, the one `name` names)
    // looks, asked of its file system anew: a FUSE file system's attributes
    // kept from an earlier look are asked again.
    virtual std::optional<struct stat> status_now(int fd, const char* name) noexcept = 0;
    // When the file open on `fd` was made, as it shows now; 0 where not known.
    virtual std::int64_t born(int fd) noexcept = 0;
    // The path of the file open on `fd` (or, where that is -1, of the one
    // `name` names), from the root folder, every link in it followed; false
    // where it has none (removed) or it cannot be read.
    virtual bool path_of(int fd, const char* name, char* path, std::size_t size) noexcept = 0;

    // --- Block devices
    // The folder of a block device; false for a device that is no disk's.
    virtual bool block_folder(dev_t device, BlockFolder& folder) noexcept = 0;
    enum class BlockKind : std::uint8_t { disk, partition, loop };
    virtual BlockKind block_kind(const char* folder) noexcept = 0;
    // The disk a partition is part of.
    virtual bool disk_of_partition(const char* folder, dev_t& disk) noexcept = 0;
    // A partition's place in its disk, in sectors of 512 bytes.
    virtual bool partition_place(const char* folder, std::uint64_t& start, std::uint64_t& sectors) noexcept = 0;
    // A block device's size, in sectors of 512 bytes.
    virtual bool size_in_sectors(const char* folder, std::uint64_t& sectors) noexcept = 0;
    // What a loop device reads and writes, asked of the device open on `fd`,
    // or where that is -1 of its node; false when it cannot be asked.
    virtual bool loop_status(dev_t device, const char* folder, int fd, LoopStatus& status) noexcept = 0;
    // The name a loop device keeps of its backing file.
    virtual bool loop_backing_name(const char* folder, char* name, std::size_t size) noexcept = 0;

    // --- Mounts
    // The line of `mounted` in the mount table `table` (find_mount_line's results).
    virtual int mount_line(const char* table, const FileSystem& mounted, MountLine& line) noexcept = 0;
    // The devices of a btrfs file system: those listed for its identifier,
    // or else beside `named` (a device of it, 0 for none). 0, or an errno value.
    virtual int btrfs_devices(const FileSystem& file_system, dev_t named, DeviceNumbers& devices) noexcept = 0;
    // Whether an overlay mounted without saying copies only the attributes
    // of a file up (metacopy) when they change.
    virtual bool overlay_metacopy_by_default() noexcept = 0;
};

// The readers of the system the programs were built for.
System& this_system() noexcept;

} // namespace converter::storage
