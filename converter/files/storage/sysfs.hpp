// What /sys shows of block devices, on Linux: a device's folder, whether it
// is a partition or a loop device, a partition's disk and place, a device's
// size, the name a loop device keeps of its backing file, and the devices of
// a btrfs file system.
#pragma once

#include "system.hpp"

namespace converter::storage {

// The path of a block device's folder, relative to /sys/dev/block, read
// through a link, which takes no descriptor.
bool sysfs_block_folder(dev_t device, BlockFolder& folder) noexcept;

// Whether a block device's folder has an entry `name`.
bool sysfs_has(const char* folder, const char* name) noexcept;

// One number from a file of a block device's folder (a descriptor to read it).
bool sysfs_number(const char* folder, const char* name, std::uint64_t& value) noexcept;

// The disk a partition is part of: the folder above the partition's, whose
// device number its backing device's link names ("../../bdi/7:0"); links
// only, so no descriptor is needed.
bool sysfs_disk_of_partition(const char* folder, dev_t& disk) noexcept;

// The name a loop device keeps of its backing file (a descriptor to read it).
bool sysfs_loop_backing_name(const char* folder, char* name, std::size_t size) noexcept;

// The devices /sys/fs/btrfs lists for a btrfs file system: by its
// identifier, or else for the one whose devices include `named` (0: none).
// Each takes a descriptor; 0, or EMFILE or ENFILE where one was missing.
int sysfs_btrfs_devices(const FileSystem& file_system, dev_t named, DeviceNumbers& devices) noexcept;

// Whether the overlay driver copies only a file's attributes up (metacopy)
// where a mount does not say (its parameter in /sys/module).
bool sysfs_overlay_metacopy_by_default() noexcept;

} // namespace converter::storage
