// What /sys shows of block devices (sysfs.hpp).
#include "sysfs.hpp"

#include "../posix_calls.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace converter::storage {
namespace {

using SysPath = char[600];

// The path of an entry of a block device's folder.
void block_path(SysPath& path, const char* folder, const char* name)
{
    std::snprintf(path, sizeof path, "/sys/dev/block/%s/%s", folder, name);
}

// The folder of /sys/fs/btrfs that lists the devices of the btrfs file
// system on `device`, found by the device's name in it (a descriptor to look).
int btrfs_listing_of(dev_t device, SysPath& listing)
{
    listing[0] = '\0';
    BlockFolder folder;
    if (!sysfs_block_folder(device, folder)) return 0;
    const char* const slash = std::strrchr(folder, '/');
    const char* const kernel_name = slash != nullptr ? slash + 1 : folder;
    DIR* const file_systems = ::opendir("/sys/fs/btrfs");
    if (file_systems == nullptr) return posix::out_of_descriptors(errno) ? errno : 0;
    // One thread reads this folder: readdir_r, which glibc has made obsolete, is not needed.
    // cppcheck-suppress readdirCalled
    while (const dirent* entry = ::readdir(file_systems)) {
        SysPath path;
        std::snprintf(path, sizeof path, "/sys/fs/btrfs/%s/devices/%s", entry->d_name, kernel_name);
        if (entry->d_name[0] != '.' && ::access(path, F_OK) == 0) {
            std::snprintf(listing, sizeof listing, "/sys/fs/btrfs/%s/devices", entry->d_name);
            break;
        }
    }
    ::closedir(file_systems);
    return 0;
}

// The devices a folder of /sys/fs/btrfs lists. Each takes a descriptor;
// without one, EMFILE.
int listed_devices(const char* listing, DeviceNumbers& devices)
{
    // The names first, the folder closed after: then one descriptor at a
    // time is enough, as a run with few has.
    std::array<std::array<char, 256>, DeviceNumbers{}.numbers.size()> names{};
    std::size_t count = 0;
    DIR* const folder = ::opendir(listing);
    if (folder == nullptr) return posix::out_of_descriptors(errno) ? errno : 0;
    // cppcheck-suppress readdirCalled
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        if (count == names.size()) {
            devices.too_many = true;
            break;
        }
        std::snprintf(names[count++].data(), names[0].size(), "%s", entry->d_name);
    }
    ::closedir(folder);
    int error = 0;
    for (std::size_t i = 0; i < count; ++i) {
        SysPath path;
        std::snprintf(path, sizeof path, "%s/%s/dev", listing, names[i].data());
        char text[32];
        if (posix::read_small_file(path, text) <= 0) {
            if (posix::out_of_descriptors(errno)) error = errno;
            continue;
        }
        if (dev_t device = 0; posix::device_number_of(text, device)) devices.numbers[devices.count++] = device;
    }
    return error;
}

} // namespace

bool sysfs_block_folder(dev_t device, BlockFolder& folder) noexcept
{
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(device), minor(device));
    const ssize_t length = ::readlink(link, folder, sizeof folder - 1);
    if (length <= 0) return false;
    folder[length] = '\0';
    return true;
}

bool sysfs_has(const char* folder, const char* name) noexcept
{
    SysPath path;
    block_path(path, folder, name);
    return ::access(path, F_OK) == 0;
}

bool sysfs_number(const char* folder, const char* name, std::uint64_t& value) noexcept
{
    SysPath path;
    block_path(path, folder, name);
    char text[32];
    if (posix::read_small_file(path, text) <= 0) return false;
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return end != text;
}

bool sysfs_disk_of_partition(const char* folder, dev_t& disk) noexcept
{
    SysPath path;
    block_path(path, folder, "");
    path[std::strlen(path) - 1] = '\0'; // the folder itself, no entry of it
    char* const slash = std::strrchr(path, '/');
    if (slash == nullptr) return false;
    std::snprintf(slash, sizeof path - static_cast<std::size_t>(slash - path), "/bdi");
    char target[256];
    const ssize_t length = ::readlink(path, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    const char* const name = std::strrchr(target, '/');
    return name != nullptr && posix::device_number_of(name + 1, disk);
}

bool sysfs_loop_backing_name(const char* folder, char* name, std::size_t size) noexcept
{
    SysPath path;
    block_path(path, folder, "loop/backing_file");
    const ssize_t length = posix::read_small_file(path, {name, size});
    if (length <= 1) return false;
    name[length - 1] = '\0'; // its line end
    return true;
}

bool sysfs_overlay_metacopy_by_default() noexcept
{
    char text[8];
    return posix::read_small_file("/sys/module/overlay/parameters/metacopy", text) > 0 && text[0] == 'Y';
}

int sysfs_btrfs_devices(const FileSystem& file_system, dev_t named, DeviceNumbers& devices) noexcept
{
    SysPath listing = "";
    if (file_system.has_id) {
        const auto& id = file_system.id;
        std::snprintf(listing, sizeof listing,
                      "/sys/fs/btrfs/%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x/devices", id[0],
                      id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13],
                      id[14], id[15]);
    } else if (named != 0) {
        if (const int error = btrfs_listing_of(named, listing)) return error;
    }
    return listing[0] != '\0' ? listed_devices(listing, devices) : 0;
}

} // namespace converter::storage
