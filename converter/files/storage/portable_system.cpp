// The readers of a POSIX system other than Linux (system.hpp): the device
// number a file shows is all there is of what holds it. No mount table, /sys
// or loop device is asked, so a file's chain is the file and its file
// system's device.
#include "system.hpp"

#include <cerrno>

#include <sys/stat.h>

namespace converter::storage {
namespace {

std::optional<Looked> looked_as(const struct stat& status)
{
    Looked looked{};
    looked.status = status;
    looked.file_system.device = status.st_dev;
    return looked;
}

class PortableSystem final : public System {
public:
    std::optional<Looked> look_at(int fd) noexcept override
    {
        struct stat status{};
        return ::fstat(fd, &status) == 0 ? looked_as(status) : std::nullopt;
    }
    std::optional<Looked> look_at(const char* name) noexcept override
    {
        struct stat status{};
        return ::stat(name, &status) == 0 ? looked_as(status) : std::nullopt;
    }
    std::optional<struct stat> status_now(int fd, const char* name) noexcept override
    {
        struct stat status{};
        return (fd >= 0 ? ::fstat(fd, &status) : ::stat(name, &status)) == 0 ? std::optional<struct stat>(status)
                                                                           : std::nullopt;
    }
    std::int64_t born(int /*fd*/) noexcept override { return 0; }
    bool path_of(int /*fd*/, const char* /*name*/, char* /*path*/, std::size_t /*size*/) noexcept override
    {
        return false;
    }

    bool block_folder(dev_t /*device*/, BlockFolder& /*folder*/) noexcept override { return false; }
    BlockKind block_kind(const char* /*folder*/) noexcept override { return BlockKind::disk; }
    bool disk_of_partition(const char* /*folder*/, dev_t& /*disk*/) noexcept override { return false; }
    bool partition_place(const char* /*folder*/, std::uint64_t& /*start*/, std::uint64_t& /*sectors*/) noexcept override
    {
        return false;
    }
    bool size_in_sectors(const char* /*folder*/, std::uint64_t& /*sectors*/) noexcept override { return false; }
    bool loop_status(dev_t /*device*/, const char* /*folder*/, int /*fd*/, LoopStatus& /*status*/) noexcept override
    {
        return false;
    }
    bool loop_backing_name(const char* /*folder*/, char* /*name*/, std::size_t /*size*/) noexcept override { return false; }

    int mount_line(const char* /*table*/, const FileSystem& /*mounted*/, MountLine& /*line*/) noexcept override
    {
        return ENOENT;
    }
    int btrfs_devices(const FileSystem& /*file_system*/, dev_t /*named*/, DeviceNumbers& /*devices*/) noexcept override
    {
        return 0;
    }
    bool overlay_metacopy_by_default() noexcept override { return false; }
};

} // namespace

System& this_system() noexcept
{
    static PortableSystem system;
    return system;
}

} // namespace converter::storage
