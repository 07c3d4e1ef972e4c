// The readers of a Linux system (linux_system.hpp).
#include "linux_system.hpp"

#include "../posix_calls.hpp"
#include "loop.hpp"
#include "one_file.hpp"
#include "sysfs.hpp"

namespace converter::storage {

std::optional<Looked> LinuxSystem::look_at(int fd) noexcept { return one_file_looked(fd); }

std::optional<Looked> LinuxSystem::look_at(const char* name) noexcept { return one_file_looked(name); }

std::int64_t LinuxSystem::born(int fd) noexcept { return one_file_born(fd); }

bool LinuxSystem::block_folder(dev_t device, BlockFolder& folder) noexcept
{
    return sysfs_block_folder(root_, device, folder);
}

System::BlockKind LinuxSystem::block_kind(const char* folder) noexcept
{
    if (sysfs_has(root_, folder, "partition")) return BlockKind::partition;
    return sysfs_has(root_, folder, "loop") ? BlockKind::loop : BlockKind::disk;
}

bool LinuxSystem::disk_of_partition(const char* folder, dev_t& disk) noexcept
{
    return sysfs_disk_of_partition(root_, folder, disk);
}

bool LinuxSystem::partition_place(const char* folder, std::uint64_t& start, std::uint64_t& sectors) noexcept
{
    return sysfs_number(root_, folder, "start", start) && sysfs_number(root_, folder, "size", sectors);
}

bool LinuxSystem::size_in_sectors(const char* folder, std::uint64_t& sectors) noexcept
{
    return sysfs_number(root_, folder, "size", sectors);
}

bool LinuxSystem::loop_status(dev_t device, const char* folder, int fd, LoopStatus& status) noexcept
{
    return loop_status_of(root_, device, folder, fd, status);
}

bool LinuxSystem::loop_backing_name(const char* folder, char* name, std::size_t size) noexcept
{
    return sysfs_loop_backing_name(root_, folder, {name, size});
}

int LinuxSystem::mount_line(const char* table, const FileSystem& mounted, MountLine& line) noexcept
{
    posix::FolderName path;
    if (!posix::joined(path, {root_, table})) return ENAMETOOLONG;
    return find_mount_line(path, mounted.mount, mounted.device, mount_text_, line);
}

int LinuxSystem::btrfs_devices(const FileSystem& file_system, dev_t named, DeviceNumbers& devices) noexcept
{
    return sysfs_btrfs_devices(root_, file_system, named, devices);
}

bool LinuxSystem::overlay_metacopy_by_default() noexcept { return sysfs_overlay_metacopy_by_default(root_); }

System& this_system() noexcept
{
    static LinuxSystem system("");
    return system;
}

} // namespace converter::storage
