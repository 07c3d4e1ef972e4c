// Whether two open files are one file, or one holds the other (see
// identity_posix.hpp): what a file is stored in, link by link, and where two
// such chains meet.
#include "identity_posix.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

namespace converter::system_calls {
namespace {

constexpr Part kWhole{};
constexpr Part kOneFile{Part::OneOf::files, 0, UINT64_MAX};

// Adds a link; a chain too deep to follow ends in one that stands for anything.
bool add(Storage& storage, const Link& link)
{
    if (storage.count == Storage::kDepth) {
        storage.links[Storage::kDepth - 1] = Link{};
        return false;
    }
    storage.links[storage.count++] = link;
    return true;
}

Link block_link(dev_t device, Part part) { return {Link::Kind::block, device, 0, -1, -1, 0, part}; }

// The bytes `begin` to `end` of an object hold its whole content; `inner`
// is the part of that content that holds the file.
Part within(Part inner, std::uint64_t begin, std::uint64_t end)
{
    const auto add_begin = [begin](std::uint64_t offset) { return offset > UINT64_MAX - begin ? UINT64_MAX : begin + offset; };
    return {Part::OneOf::nothing, std::min(add_begin(inner.begin), end), std::min(add_begin(inner.end), end)};
}

#ifdef __linux__

constexpr decltype(statfs::f_type) kOverlayMagic = 0x794c7630;

bool on_overlay(int fd, const char* name);
std::int64_t birth(int at, const char* name, int flags);

// What /sys shows of a block device: the path of its folder, relative to
// /sys/dev/block, read through a link, which takes no descriptor.
bool sys_folder(dev_t device, char (&folder)[256])
{
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(device), minor(device));
    const ssize_t length = ::readlink(link, folder, sizeof folder - 1);
    if (length <= 0) return false;
    folder[length] = '\0';
    return true;
}

bool sys_exists(const char* folder, const char* name)
{
    char path[320];
    std::snprintf(path, sizeof path, "/sys/dev/block/%s/%s", folder, name);
    return ::access(path, F_OK) == 0;
}

// One number from a file of a block device's folder; this one takes a descriptor.
bool sys_number(const char* folder, const char* name, std::uint64_t& value)
{
    char path[320];
    std::snprintf(path, sizeof path, "/sys/dev/block/%s/%s", folder, name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[32] = {};
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0) return false;
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return end != text;
}

// The disk a partition is part of: the folder above the partition's, whose
// device number its backing device's link names ("../../bdi/7:0"); links
// only, so no descriptor is needed.
bool disk_of_partition(const char* folder, dev_t& disk)
{
    char path[320];
    std::snprintf(path, sizeof path, "/sys/dev/block/%s", folder);
    char* const slash = std::strrchr(path, '/');
    if (slash == nullptr) return false;
    std::snprintf(slash, sizeof path - static_cast<std::size_t>(slash - path), "/bdi");
    char target[256];
    const ssize_t length = ::readlink(path, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    const char* const name = std::strrchr(target, '/');
    unsigned major_number = 0, minor_number = 0;
    if (name == nullptr || std::sscanf(name + 1, "%u:%u", &major_number, &minor_number) != 2) return false;
    disk = makedev(major_number, minor_number);
    return true;
}

// What a loop device reads and writes, asked of the device on `fd`, or of
// its node in /dev (the kernel's own name for it) when no descriptor is at
// hand; false when neither can be asked.
bool loop_status(dev_t device, const char* folder, int fd, loop_info64& info)
{
    if (fd >= 0) return ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
    const char* const name = std::strrchr(folder, '/');
    char node[300];
    std::snprintf(node, sizeof node, "/dev/%s", name != nullptr ? name + 1 : folder);
    const int own = ::open(node, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (own < 0) return false;
    struct stat status{};
    const bool asked = ::fstat(own, &status) == 0 && S_ISBLK(status.st_mode) && status.st_rdev == device &&
                       ::ioctl(own, LOOP_GET_STATUS64, &info) == 0;
    ::close(own);
    return asked;
}

// When a loop device's backing file is a file of an overlay, which shows a
// device of its own and none of its layers': when that file was made, as the
// overlay shows it. Asked by the name the device keeps of the file (one
// descriptor to read it), which must still lead to that very file.
bool backing_on_overlay(const char* folder, const loop_info64& info, std::int64_t& born)
{
    char path[4200];
    std::snprintf(path, sizeof path, "/sys/dev/block/%s/loop/backing_file", folder);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t length = ::read(fd, path, sizeof path - 1);
    ::close(fd);
    if (length <= 1) return false;
    path[length - 1] = '\0'; // its line end
    struct stat status{};
    if (::stat(path, &status) != 0 || status.st_dev != static_cast<dev_t>(info.lo_device) ||
        status.st_ino != static_cast<ino_t>(info.lo_inode) || !on_overlay(-1, path)) {
        return false;
    }
    born = birth(AT_FDCWD, path, 0);
    return true;
}

// From a block device down: a partition is a part of its disk, a loop device
// the part of its backing file from its offset on, and that file one of the
// files of its file system's device, or another block device. `fd`, when not
// -1, is open on the first device.
void follow_block(Storage& storage, dev_t device, Part part, int fd)
{
    while (add(storage, block_link(device, part))) {
        char folder[256];
        if (!sys_folder(device, folder)) return; // no device of a disk: nothing below
        if (sys_exists(folder, "partition")) {
            dev_t disk = 0;
            if (!disk_of_partition(folder, disk)) return;
            // A partition's place in its disk decides (a descriptor each to
            // read it): the entries of a partition table the kernel reads
            // may overlap. Where it cannot be read, being two partitions is
            // taken to keep two files apart, as partitions are meant to.
            std::uint64_t start = 0, size = 0;
            if (sys_number(folder, "start", start) && sys_number(folder, "size", size)) {
                part = within(part, start * 512, (start + size) * 512);
            } else {
                part = kWhole;
                part.one_of = Part::OneOf::partitions;
            }
            device = disk;
            fd = -1;
            continue;
        }
        if (!sys_exists(folder, "loop")) return;
        loop_info64 info{};
        if (!loop_status(device, folder, fd, info)) {
            add(storage, Link{});
            return;
        }
        const std::uint64_t end = info.lo_sizelimit == 0 ? UINT64_MAX : info.lo_offset + info.lo_sizelimit;
        part = within(part, info.lo_offset, end);
        fd = -1;
        if (info.lo_rdevice != 0) { // a loop device on a node of a block device
            device = static_cast<dev_t>(info.lo_rdevice);
            continue;
        }
        // Its backing file, and that file's file system. The file's size is
        // the device's (in whole sectors) and its offset, with up to a sector
        // more, or more still past a size limit; not known without a
        // descriptor to read it.
        Link backing{Link::Kind::inode, static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode), 0,
                     std::numeric_limits<off_t>::max(), 0, part};
        if (std::uint64_t sectors = 0; sys_number(folder, "size", sectors)) {
            backing.smallest = static_cast<off_t>(info.lo_offset + sectors * 512);
            backing.largest = info.lo_sizelimit == 0 ? backing.smallest + 511 : std::numeric_limits<off_t>::max();
        }
        if (backing_on_overlay(folder, info, backing.born)) {
            // A file of an overlay's layer, known by the number and birth time
            // the overlay shows, as an overlay's file itself is (storage_of);
            // not by its size, which would take any file of the device's size
            // or more for it. Its layers' devices are not shown: the chain
            // stops here.
            backing.kind = Link::Kind::layer_file;
            backing.smallest = backing.largest = -1;
            add(storage, backing);
            return;
        }
        if (!add(storage, backing)) return;
        device = static_cast<dev_t>(info.lo_device);
        part = kOneFile;
    }
}

#else

void follow_block(Storage& storage, dev_t device, Part part, int /*fd*/) { add(storage, block_link(device, part)); }

#endif

// Whether a file is seen through an overlay: the file open on `fd`, or else
// the one `name` names.
bool on_overlay(int fd, const char* name)
{
#ifdef __linux__
    struct statfs file_system{};
    return (fd >= 0 ? ::fstatfs(fd, &file_system) : ::statfs(name, &file_system)) == 0 &&
           file_system.f_type == kOverlayMagic;
#else
    (void)fd, (void)name;
    return false;
#endif
}

// When a file was made, in nanoseconds, or 0 where the system does not say.
// An overlay shows it for the file of its layers that holds its file's
// attributes, unchanged however that file is written.
std::int64_t birth(int at, const char* name, int flags)
{
#if defined(__linux__) && defined(STATX_BTIME)
    struct statx status{};
    if (::statx(at, name, flags | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &status) == 0 &&
        (status.stx_mask & STATX_BTIME) != 0) {
        return static_cast<std::int64_t>(status.stx_btime.tv_sec) * 1000000000 + status.stx_btime.tv_nsec;
    }
#else
    (void)at, (void)name, (void)flags;
#endif
    return 0;
}

// The first link of a file's chain: the file itself, whole.
Link first_link(const struct stat& status, std::int64_t born)
{
    if (S_ISBLK(status.st_mode)) return block_link(status.st_rdev, kWhole);
    const off_t size = S_ISREG(status.st_mode) ? status.st_size : -1;
    return {Link::Kind::inode, status.st_dev, status.st_ino, size, size, born, kWhole};
}

// The whole chain of a file that looks as `status` and was made when `born`
// says, open on `fd` or -1.
Storage storage_of(const struct stat& status, std::int64_t born, bool on_overlay, int fd)
{
    Storage storage;
    if (S_ISBLK(status.st_mode)) {
        follow_block(storage, status.st_rdev, kWhole, fd);
        return storage;
    }
    add(storage, first_link(status, born));
    const off_t size = storage.links[0].smallest;
    if (on_overlay && S_ISREG(status.st_mode)) {
        // An overlay shows a file of its layers under a device of its own,
        // with the size of the file its data is in; with the inode number of
        // an upper or plain lower file (in the low bits, with xino), and for
        // a file copied up, the number of the file it was copied from but the
        // birth time of its copy. The number and the birth time stay while a
        // writer changes the file; the size alone links a file whose
        // attributes alone were copied up (metacopy) and which shows the
        // upper file's number. Its layers' devices are not shown at all: the
        // chain stops here.
        add(storage, Link{Link::Kind::layer_file, status.st_dev, status.st_ino, size, size, born, kWhole});
        return storage;
    }
    follow_block(storage, status.st_dev, kOneFile, -1);
    return storage;
}

bool overlap(const Part& a, const Part& b)
{
    // Two files of one file system, two partitions of one disk.
    if (a.one_of != Part::OneOf::nothing && a.one_of == b.one_of) return false;
    return a.begin < b.end && b.begin < a.end;
}

bool same_object(const Link& a, const Link& b)
{
    if (a.kind != b.kind) return false;
    if (a.kind == Link::Kind::block) return a.device == b.device;
    return a.device == b.device && a.inode == b.inode;
}

// An overlay's inode number and a layer's: equal, or equal below the bits
// that xino puts the layer's number in.
bool same_number(ino_t shown, ino_t real)
{
    constexpr std::uint64_t kLow = 0xffffffffU;
    return shown == real || ((static_cast<std::uint64_t>(shown) & kLow) == real && real <= kLow);
}

// Whether the file of a layer that holds an overlay's file (`layer`) may be
// the regular file `other` stands for: a file of another device with the
// number the overlay shows, or made at the very time it shows, or of a size
// the overlay's file had (a loop device's backing file may have any size
// from the device's on). Two
// different files taken for one are refused, never converted into each
// other; one file taken for two would be cut while it is read.
bool may_be_layer_file(const Link& layer, const Link& other)
{
    if (other.kind != Link::Kind::inode && other.kind != Link::Kind::layer_file) return false;
    if (other.device == layer.device || other.smallest < 0) return false; // not a regular file
    if (same_number(layer.inode, other.inode) || same_number(other.inode, layer.inode)) return true;
    if (layer.born != 0 && layer.born == other.born) return true;
    return other.smallest <= layer.largest && layer.smallest <= other.largest;
}

// Whether two chains may hold a byte in common.
bool held_in_one(const Storage& a, const Storage& b)
{
    for (std::size_t i = 0; i < a.count; ++i) {
        for (std::size_t j = 0; j < b.count; ++j) {
            const Link& x = a.links[i];
            const Link& y = b.links[j];
            if (x.kind == Link::Kind::unknown || y.kind == Link::Kind::unknown) return true;
            if (x.kind == Link::Kind::layer_file && may_be_layer_file(x, y)) return true;
            if (y.kind == Link::Kind::layer_file && may_be_layer_file(y, x)) return true;
        }
    }
    // Where the two chains first meet, all below is the same for both: the
    // parts of that object they are in decide.
    for (std::size_t i = 0; i < a.count; ++i) {
        for (std::size_t j = 0; j < b.count; ++j) {
            if (same_object(a.links[i], b.links[j])) return overlap(a.links[i].part, b.links[j].part);
        }
    }
    return false;
}

// `now`, with each size it shows widened to the one it had `then`.
FileIdentity widened(const FileIdentity& then, const FileIdentity& now)
{
    FileIdentity wide = now;
    for (std::size_t i = 0; i < wide.storage.count; ++i) {
        Link& link = wide.storage.links[i];
        for (std::size_t j = 0; j < then.storage.count; ++j) {
            const Link& old = then.storage.links[j];
            if (link.smallest < 0 || old.smallest < 0 || !same_object(link, old)) continue;
            link.smallest = std::min(link.smallest, old.smallest);
            link.largest = std::max(link.largest, old.largest);
        }
    }
    return wide;
}

} // namespace

std::optional<FileIdentity> identity_of(int fd, const FileIdentity* before) noexcept
{
    FileIdentity identity{};
    if (::fstat(fd, &identity.status) != 0) return std::nullopt;
    const bool overlay = on_overlay(fd, "");
    const std::int64_t born = birth(fd, "", AT_EMPTY_PATH);
    const struct stat& status = identity.status;
    if (before != nullptr && before->storage.count > 0 && !overlay) {
        const Link first = first_link(status, born);
        // The same file, or a new file in that folder's file system, held in what holds the folder.
        if (same_object(first, before->storage.links[0]) ||
            (S_ISDIR(before->status.st_mode) && S_ISREG(status.st_mode) && status.st_dev == before->status.st_dev)) {
            identity.storage = before->storage;
            identity.storage.links[0] = first;
            return identity;
        }
    }
    identity.storage = storage_of(status, born, overlay, fd);
    return identity;
}

std::optional<FileIdentity> identity_now(const FileIdentity& then, int fd) noexcept
{
    FileIdentity now = then;
    if (::fstat(fd, &now.status) != 0) return std::nullopt;
    if (!S_ISREG(now.status.st_mode)) return now;
    for (std::size_t i = 0; i < now.storage.count; ++i) {
        Link& link = now.storage.links[i];
        // The file itself, and the layer's file that holds it when it is an overlay's.
        if (i == 0 || (i == 1 && link.kind == Link::Kind::layer_file)) {
            link.smallest = link.largest = now.status.st_size;
        }
    }
    return now;
}

Placed place_of(const char* name, FolderName& room) noexcept
{
    const char* const slash = std::strrchr(name, '/');
    if (slash == nullptr) return {".", name};
    const auto length = static_cast<std::size_t>(slash - name);
    if (length >= sizeof room) return {nullptr, slash + 1};
    std::memcpy(room, name, length);
    room[length] = '\0';
    return {length == 0 ? "/" : room, slash + 1};
}

std::optional<FileIdentity> identity_before_opening(const char* name) noexcept
{
    FileIdentity identity{};
    const char* looked_at = name;
    // Outlives the branch below: `looked_at` may point into it.
    // cppcheck-suppress variableScope
    FolderName room;
    if (::stat(name, &identity.status) != 0) {
        // A symbolic link to nothing is not made through: no new file.
        if (errno != ENOENT || ::lstat(name, &identity.status) == 0) return std::nullopt;
        // A new file is made in the folder's file system.
        looked_at = place_of(name, room).folder;
        if (looked_at == nullptr || ::stat(looked_at, &identity.status) != 0 || !S_ISDIR(identity.status.st_mode)) {
            return std::nullopt;
        }
    } else if (!S_ISREG(identity.status.st_mode) && !S_ISBLK(identity.status.st_mode)) {
        return std::nullopt;
    }
    identity.storage =
        storage_of(identity.status, birth(AT_FDCWD, looked_at, 0), on_overlay(-1, looked_at), -1);
    return identity;
}

bool same_inode(const FileIdentity& a, const FileIdentity& b) noexcept
{
    return a.storage.count > 0 && b.storage.count > 0 && same_object(a.storage.links[0], b.storage.links[0]);
}

bool same_file(const FileIdentity& a, const FileIdentity& b) noexcept
{
    return held_in_one(a.storage, b.storage);
}

bool same_file_as_held(const FileIdentity& file, const FileIdentity& then, const FileIdentity& now) noexcept
{
    return same_file(file, widened(then, now));
}

} // namespace converter::system_calls
