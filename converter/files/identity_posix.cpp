// Whether two open files are one file under two names (see identity_posix.hpp).
#include "identity_posix.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#ifdef __linux__
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

namespace converter::system_calls {
namespace {

#ifdef __linux__

constexpr decltype(statfs::f_type) kOverlayMagic = 0x794c7630;

// Reads one line of a file of /sys with `format`; true when it matched.
template <class... Values>
bool read_sys(const char* path, const char* format, Values*... values)
{
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) return false;
    const bool read = std::fscanf(file, format, values...) == static_cast<int>(sizeof...(Values));
    std::fclose(file);
    return read;
}

// The whole disk a block device is part of, from /sys: the parent of a
// partition, with the sector the partition starts at, or the device itself.
void find_disk(FileIdentity& identity)
{
    const dev_t device = identity.status.st_rdev;
    identity.disk = device;
    char path[96];
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/partition", major(device), minor(device));
    if (::access(path, F_OK) != 0) return;
    unsigned major_number = 0, minor_number = 0;
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/../dev", major(device), minor(device));
    if (read_sys(path, "%u:%u", &major_number, &minor_number)) identity.disk = makedev(major_number, minor_number);
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/start", major(device), minor(device));
    read_sys(path, "%llu", &identity.partition_start);
}

// The file behind a loop device, or behind a partition of one.
FileNumbers backing_file_of(int fd)
{
    loop_info64 info{};
    if (::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return {}; // no loop device, or one with no file
    return {static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode), true};
}

#endif

// An overlay shows a file of its layers under a device of its own, with the
// size of the file its data is in, but not always with that file's inode
// number or times: once its attributes alone are copied up (metacopy), it
// shows the upper layer's, and its data stays in a file below that no number
// of the overlay's names; a lower layer on a file system of its own is shown
// under yet another device. Nor do the layers' names in the mount table
// surely lead to them still. So a regular file of an overlay and a regular
// file on any other device are taken for one when the other's size is one
// the overlay's file had (from `smallest` to `largest`: a file may grow
// between two looks at it), and a loop device is taken for any regular file
// of an overlay, whose layer may be its backing file. Two different files
// taken for one are refused, never converted into each other; one file taken
// for two would be cut while it is read.
bool same_overlay_file(const FileIdentity& overlay, off_t smallest, off_t largest, const FileIdentity& other)
{
    const struct stat& x = overlay.status;
    const struct stat& y = other.status;
    if (!overlay.on_overlay || !S_ISREG(x.st_mode) || x.st_dev == y.st_dev) return false;
    if (S_ISBLK(y.st_mode)) return other.backing_file.known;
    return S_ISREG(y.st_mode) && y.st_size >= smallest && y.st_size <= largest;
}

bool same_overlay_file(const FileIdentity& a, const FileIdentity& b)
{
    return same_overlay_file(a, a.status.st_size, a.status.st_size, b) ||
           same_overlay_file(b, b.status.st_size, b.status.st_size, a);
}

} // namespace

std::optional<FileIdentity> identity_of(int fd) noexcept
{
    FileIdentity identity{};
    if (::fstat(fd, &identity.status) != 0) return std::nullopt;
#ifdef __linux__
    struct statfs file_system{};
    identity.on_overlay = ::fstatfs(fd, &file_system) == 0 && file_system.f_type == kOverlayMagic;
    if (S_ISBLK(identity.status.st_mode)) {
        find_disk(identity);
        identity.backing_file = backing_file_of(fd);
    }
#endif
    return identity;
}

std::optional<FileIdentity> identity_of_regular_file(const char* name) noexcept
{
    FileIdentity identity{};
    if (::stat(name, &identity.status) != 0 || !S_ISREG(identity.status.st_mode)) return std::nullopt;
#ifdef __linux__
    struct statfs file_system{};
    identity.on_overlay = ::statfs(name, &file_system) == 0 && file_system.f_type == kOverlayMagic;
#endif
    return identity;
}

bool same_inode(const FileIdentity& a, const FileIdentity& b) noexcept
{
    const struct stat& x = a.status;
    const struct stat& y = b.status;
    if (x.st_dev == y.st_dev && x.st_ino == y.st_ino) return true;
    // Device nodes are inodes of their own, wherever they are made.
    return S_ISBLK(x.st_mode) && S_ISBLK(y.st_mode) && x.st_rdev == y.st_rdev;
}

bool same_file(const FileIdentity& a, const FileIdentity& b) noexcept
{
    if (same_inode(a, b)) return true;
    const struct stat& x = a.status;
    const struct stat& y = b.status;
    // A partition and its disk.
    if (S_ISBLK(x.st_mode) && S_ISBLK(y.st_mode) && (a.disk == y.st_rdev || b.disk == x.st_rdev)) return true;
    // A loop device and the file behind it; two loop devices on one file,
    // unless both are partitions that start apart.
    if (a.backing_file.is(y) || b.backing_file.is(x)) return true;
    const bool partitions_apart = a.disk != x.st_rdev && b.disk != y.st_rdev && a.partition_start != b.partition_start;
    if (a.backing_file.known && a.backing_file == b.backing_file && !partitions_apart) return true;
    return same_overlay_file(a, b);
}

bool same_file_as_held(const FileIdentity& file, const FileIdentity& then, const FileIdentity& now) noexcept
{
    if (same_file(file, then) || same_file(file, now)) return true;
    const off_t smallest = std::min(then.status.st_size, now.status.st_size);
    const off_t largest = std::max(then.status.st_size, now.status.st_size);
    return same_overlay_file(now, smallest, largest, file) ||
           same_overlay_file(file, file.status.st_size, file.status.st_size, now);
}

} // namespace converter::system_calls
