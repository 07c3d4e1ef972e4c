// The readers of a Linux system (system.hpp): one file's stat, statx and
// statfs (one_file.cpp), /sys (sysfs.cpp), the loop ioctls (loop.cpp) and
// the mount table (mount_table.cpp). The system's own files (/sys, /proc,
// /dev) are read under a root folder: "" for the system's own, the folder a
// fake tree is in for a test.
#pragma once

#include "system.hpp"

#include <array>
#include <string_view>

namespace converter::storage {

class LinuxSystem final : public System {
public:
    // `root` must last as long as the readers do.
    explicit LinuxSystem(std::string_view root) noexcept : root_(root) {}

    std::optional<Looked> look_at(int fd) noexcept override;
    std::optional<Looked> look_at(const char* name) noexcept override;
    std::int64_t born(int fd) noexcept override;

    bool block_folder(dev_t device, BlockFolder& folder) noexcept override;
    BlockKind block_kind(const char* folder) noexcept override;
    bool disk_of_partition(const char* folder, dev_t& disk) noexcept override;
    bool partition_place(const char* folder, std::uint64_t& start, std::uint64_t& sectors) noexcept override;
    bool size_in_sectors(const char* folder, std::uint64_t& sectors) noexcept override;
    bool loop_status(dev_t device, const char* folder, int fd, LoopStatus& status) noexcept override;
    bool loop_backing_name(const char* folder, char* name, std::size_t size) noexcept override;

    // `table` is read under the root; the texts of `line` last until the next call.
    int mount_line(const char* table, const FileSystem& mounted, MountLine& line) noexcept override;
    int btrfs_devices(const FileSystem& file_system, dev_t named, DeviceNumbers& devices) noexcept override;
    bool overlay_metacopy_by_default() noexcept override;

private:
    std::string_view root_;
    // The mount table, read a part at a time: a line longer than this is passed over.
    std::array<char, 1 << 16> mount_text_{};
};

} // namespace converter::storage
