// The readers of a Linux system (system.hpp): one file's stat, statx and
// statfs (one_file.cpp), /sys (sysfs.cpp), the loop ioctls (loop.cpp) and
// the mount table (mount_table.cpp).
#include "linux_system.hpp"

#include "../posix_calls.hpp"
#include "loop.hpp"
#include "one_file.hpp"
#include "sysfs.hpp"

#include <array>

namespace converter::storage {
namespace {

// The system's own files (/sys, /proc, /dev) are read under `root_`.
class LinuxSystem final : public System {
public:
    explicit LinuxSystem(std::string_view root) noexcept : root_(root) {}
    std::optional<Looked> look_at(int fd) noexcept override { return one_file_looked(fd); }
    std::optional<Looked> look_at(const char* name) noexcept override { return one_file_looked(name); }
    std::optional<struct stat> status_now(int fd, const char* name) noexcept override
    {
        return one_file_status_now(fd, name);
    }
    std::int64_t born(int fd) noexcept override { return one_file_born(fd); }
    bool path_of(int fd, const char* name, char* path, std::size_t size) noexcept override
    {
        return one_file_path(fd, name, path, size);
    }

    bool block_folder(dev_t device, BlockFolder& folder) noexcept override
    {
        return sysfs_block_folder(root_, device, folder);
    }
    BlockKind block_kind(const char* folder) noexcept override
    {
        if (sysfs_has(root_, folder, "partition")) return BlockKind::partition;
        return sysfs_has(root_, folder, "loop") ? BlockKind::loop : BlockKind::disk;
    }
    bool disk_of_partition(const char* folder, dev_t& disk) noexcept override
    {
        return sysfs_disk_of_partition(root_, folder, disk);
    }
    bool partition_place(const char* folder, std::uint64_t& start, std::uint64_t& sectors) noexcept override
    {
        return sysfs_number(root_, folder, "start", start) && sysfs_number(root_, folder, "size", sectors);
    }
    bool size_in_sectors(const char* folder, std::uint64_t& sectors) noexcept override
    {
        return sysfs_number(root_, folder, "size", sectors);
    }
    bool loop_status(dev_t device, const char* folder, int fd, LoopStatus& status) noexcept override
    {
        return loop_status_of(root_, device, folder, fd, status);
    }
    bool loop_backing_name(const char* folder, char* name, std::size_t size) noexcept override
    {
        return sysfs_loop_backing_name(root_, folder, {name, size});
    }

    // The texts of `line` last until the next call.
    int mount_line(const char* table, const FileSystem& mounted, MountLine& line) noexcept override
    {
        posix::FolderName path;
        if (!posix::joined(path, {root_, table})) return ENAMETOOLONG;
        return find_mount_line(path, mounted.mount, mounted.device, mount_text_, line);
    }
    int btrfs_devices(const FileSystem& file_system, dev_t named, DeviceNumbers& devices) noexcept override
    {
        return sysfs_btrfs_devices(root_, file_system, named, devices);
    }
    bool overlay_metacopy_by_default() noexcept override { return sysfs_overlay_metacopy_by_default(root_); }

private:
    std::string_view root_;
    // The mount table, read a part at a time: a line longer than this is passed over.
    std::array<char, 1 << 16> mount_text_{};
};

} // namespace

std::unique_ptr<System> linux_system_under(std::string_view root)
{
    return std::make_unique<LinuxSystem>(root);
}

System& this_system() noexcept
{
    static LinuxSystem system("");
    return system;
}

} // namespace converter::storage
