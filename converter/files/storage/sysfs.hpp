// What /sys shows of block devices, on Linux: a device's folder, whether it
// is a partition or a loop device, a partition's disk and place, a device's
// size, the name a loop device keeps of its backing file, and the devices of
// a btrfs file system. Each reads /sys under `root` ("" for the system's own;
// a folder a fake tree is in, for a test).
#pragma once

#include "system.hpp"

#include <span>
#include <string_view>

namespace converter::storage {

// The path of a block device's folder, relative to /sys/dev/block, read
// through a link, which takes no descriptor; false where there is none, or
// it is too long for `folder`.
bool sysfs_block_folder(std::string_view root, dev_t device, BlockFolder& folder) noexcept;

// Whether a block device's folder has an entry `name`.
bool sysfs_has(std::string_view root, const char* folder, const char* name) noexcept;

// One number from a file of a block device's folder (a descriptor to read
// it): decimal digits and a line end, as the kernel writes it; false for a
// file that is not there, is empty or too long, or holds anything else.
bool sysfs_number(std::string_view root, const char* folder, const char* name, std::uint64_t& value) noexcept;

// The disk a partition is part of: the folder above the partition's, whose
// device number its backing device's link names ("../../bdi/7:0"); links
// only, so no descriptor is needed.
bool sysfs_disk_of_partition(std::string_view root, const char* folder, dev_t& disk) noexcept;

// The name a loop device keeps of its backing file (a descriptor to read
// it), its line end cut off; false where it is empty, or too long for `name`.
bool sysfs_loop_backing_name(std::string_view root, const char* folder, std::span<char> name) noexcept;

// The devices /sys/fs/btrfs lists for a btrfs file system: by its
// identifier, or else for the one whose devices include `named` (0: none).
// Each takes a descriptor; 0, or EMFILE or ENFILE where one was missing.
int sysfs_btrfs_devices(std::string_view root, const FileSystem& file_system, dev_t named,
                        DeviceNumbers& devices) noexcept;

// Whether the overlay driver copies only a file's attributes up (metacopy)
// where a mount does not say (its parameter in /sys/module).
bool sysfs_overlay_metacopy_by_default(std::string_view root) noexcept;

} // namespace converter::storage
