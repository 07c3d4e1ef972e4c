// What /sys shows of block devices (sysfs.hpp).
#include "sysfs.hpp"

#include "../posix_calls.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace converter::storage {
namespace {

using SysPath = char[600];

// The path of an entry of a block device's folder.
bool block_path(std::span<char> path, std::string_view root, const char* folder, const char* name)
{
    return posix::joined(path, {root, "/sys/dev/block/", folder, "/", name});
}

// A link's target, whole, into `target`; false where there is no link or its
// target is too long to hold.
bool read_link(const char* link, std::span<char> target)
{
    const ssize_t length = ::readlink(link, target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) == target.size()) return false;
    target[static_cast<std::size_t>(length)] = '\0';
    return true;
}

// A number as the kernel writes one in a file of /sys: decimal digits, then
// a line end or nothing.
bool decimal_of(std::string_view text, std::uint64_t& value)
{
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
    return read.ec == std::errc{} && read.ptr == text.data() + text.size();
}

// The folder of /sys/fs/btrfs that lists the devices of the btrfs file
// system on `device`, found by the device's name in it (a descriptor to look).
int btrfs_listing_of(std::string_view root, dev_t device, SysPath& listing)
{
    listing[0] = '\0';
    BlockFolder folder;
    if (!sysfs_block_folder(root, device, folder)) return 0;
    const char* const slash = std::strrchr(folder, '/');
    const char* const kernel_name = slash != nullptr ? slash + 1 : folder;
    SysPath file_systems_path;
    if (!posix::joined(file_systems_path, {root, "/sys/fs/btrfs"})) return 0;
    DIR* const file_systems = ::opendir(file_systems_path);
    if (file_systems == nullptr) return posix::out_of_descriptors(errno) ? errno : 0;
    // One thread reads this folder: readdir_r, which glibc has made obsolete, is not needed.
    // cppcheck-suppress readdirCalled
    while (const dirent* entry = ::readdir(file_systems)) {
        SysPath path;
        if (entry->d_name[0] == '.' || !posix::joined(path, {file_systems_path, "/", entry->d_name, "/devices/", kernel_name})) {
            continue;
        }
        if (::access(path, F_OK) == 0) {
            posix::joined(listing, {file_systems_path, "/", entry->d_name, "/devices"});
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
        char text[32];
        if (!posix::joined(path, {listing, "/", names[i].data(), "/dev"})) continue;
        if (posix::read_small_file(path, text) <= 0) {
            if (posix::out_of_descriptors(errno)) error = errno;
            continue;
        }
        if (dev_t device = 0; posix::device_number_of(text, device)) devices.numbers[devices.count++] = device;
    }
    return error;
}

// The folder of /sys/fs/btrfs that lists the devices of the file system
// whose identifier (UUID) is `id`.
bool btrfs_listing_by_id(std::string_view root, const std::array<std::uint8_t, 16>& id, std::span<char> listing)
{
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0], id[1],
                  id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
    return posix::joined(listing, {root, "/sys/fs/btrfs/", uuid, "/devices"});
}

} // namespace

bool sysfs_block_folder(std::string_view root, dev_t device, BlockFolder& folder) noexcept
{
    char number[32];
    std::snprintf(number, sizeof number, "%u:%u", major(device), minor(device));
    SysPath link;
    return posix::joined(link, {root, "/sys/dev/block/", number}) && read_link(link, {folder, sizeof folder});
}

bool sysfs_has(std::string_view root, const char* folder, const char* name) noexcept
{
    SysPath path;
    return block_path(path, root, folder, name) && ::access(path, F_OK) == 0;
}

bool sysfs_number(std::string_view root, const char* folder, const char* name, std::uint64_t& value) noexcept
{
    SysPath path;
    char text[32];
    if (!block_path(path, root, folder, name)) return false;
    const ssize_t length = posix::read_small_file(path, text);
    return length > 0 && decimal_of({text, static_cast<std::size_t>(length)}, value);
}

bool sysfs_disk_of_partition(std::string_view root, const char* folder, dev_t& disk) noexcept
{
    SysPath path;
    if (!block_path(path, root, folder, "")) return false;
    path[std::strlen(path) - 1] = '\0'; // the folder itself, no entry of it
    char* const slash = std::strrchr(path, '/');
    if (slash == nullptr) return false;
    if (!posix::joined({slash, sizeof path - static_cast<std::size_t>(slash - path)}, {"/bdi"})) return false;
    char target[256];
    if (!read_link(path, target)) return false;
    const char* const name = std::strrchr(target, '/');
    return name != nullptr && posix::device_number_of(name + 1, disk);
}

bool sysfs_loop_backing_name(std::string_view root, const char* folder, std::span<char> name) noexcept
{
    SysPath path;
    if (!block_path(path, root, folder, "loop/backing_file")) return false;
    const ssize_t length = posix::read_small_file(path, name);
    if (length <= 1 || name[static_cast<std::size_t>(length) - 1] != '\n') return false;
    name[static_cast<std::size_t>(length) - 1] = '\0'; // its line end
    return true;
}

bool sysfs_overlay_metacopy_by_default(std::string_view root) noexcept
{
    SysPath path;
    char text[8];
    return posix::joined(path, {root, "/sys/module/overlay/parameters/metacopy"}) &&
           posix::read_small_file(path, text) > 0 && text[0] == 'Y';
}

int sysfs_btrfs_devices(std::string_view root, const FileSystem& file_system, dev_t named, DeviceNumbers& devices) noexcept
{
    SysPath listing = "";
    if (file_system.has_id) {
        btrfs_listing_by_id(root, file_system.id, listing);
    } else if (named != 0) {
        if (const int error = btrfs_listing_of(root, named, listing)) return error;
    }
    return listing[0] != '\0' ? listed_devices(listing, devices) : 0;
}

} // namespace converter::storage
