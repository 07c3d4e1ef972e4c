// Whether two open files are one file under two names (see file_identity_posix.hpp).
#include "file_identity_posix.hpp"

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

bool add_layer(const char* name, OverlayLayers& layers, int depth);

// The layers of the overlay mounted as `device`, from /proc/self/mountinfo:
// the names in its line's super options lowerdir=, lowerdir+=, datadir+= and
// upperdir=. The table writes a space as \040 and a backslash as \134; in
// the overlay's own names a backslash escapes the next character, and
// lowerdir= parts its layers with colons ("::" before data-only ones).
void find_layers(dev_t device, OverlayLayers& layers, int depth)
{
    layers.known = false;
    if (depth > 4) return;
    std::FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (table == nullptr) return;
    char* line = nullptr;
    std::size_t room = 0;
    bool found = false, named = true;
    while (!found && ::getline(&line, &room, table) > 0) {
        unsigned major_number = 0, minor_number = 0;
        if (std::sscanf(line, "%*s %*s %u:%u", &major_number, &minor_number) != 2 ||
            makedev(major_number, minor_number) != device) {
            continue;
        }
        const char* separator = std::strstr(line, " - overlay ");
        if (separator == nullptr) continue;
        found = true;
        // After the type: the source, then the super options.
        const char* options = std::strchr(separator + std::strlen(" - overlay "), ' ');
        if (options == nullptr) {
            named = false;
            break;
        }
        std::string_view rest(options + 1);
        if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            const std::string_view option = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            const std::size_t equals = option.find('=');
            if (equals == std::string_view::npos) continue;
            const std::string_view key = option.substr(0, equals);
            if (key != "lowerdir" && key != "lowerdir+" && key != "datadir+" && key != "upperdir") continue;
            const std::string_view value = option.substr(equals + 1);
            char name[PATH_MAX];
            std::size_t length = 0;
            bool escaped = false;
            for (std::size_t i = 0; i <= value.size(); ++i) {
                char c = i < value.size() ? value[i] : ':';
                const std::string_view digits = value.substr(std::min(i + 1, value.size()), 3);
                if (c == '\\' && digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
                    c = static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                    i += 3;
                }
                const bool end = i >= value.size() || (c == ':' && !escaped && key == "lowerdir");
                if (end) {
                    name[length] = '\0';
                    if (length > 0 && !add_layer(name, layers, depth)) named = false;
                    length = 0;
                    escaped = false;
                } else if (c == '\\' && !escaped) {
                    escaped = true;
                } else if (length + 1 == sizeof name) {
                    named = false;
                } else {
                    name[length++] = c;
                    escaped = false;
                }
            }
        }
    }
    std::free(line);
    std::fclose(table);
    layers.known = found && named && layers.count > 0;
}

// Adds the device of the layer `name`, and those of an overlay's layers when
// it is one; false when it is not an absolute name of a folder that is found,
// or there are too many.
bool add_layer(const char* name, OverlayLayers& layers, int depth)
{
    struct stat status{};
    struct statfs file_system{};
    if (name[0] != '/' || ::stat(name, &status) != 0 || ::statfs(name, &file_system) != 0) return false;
    if (layers.holds(status.st_dev)) return true;
    if (layers.count == OverlayLayers::kMost) return false;
    layers.devices[layers.count++] = status.st_dev;
    if (file_system.f_type != kOverlayMagic) return true;
    OverlayLayers below;
    find_layers(status.st_dev, below, depth + 1);
    if (!below.known) return false;
    for (int i = 0; i < below.count; ++i) {
        if (layers.holds(below.devices[i])) continue;
        if (layers.count == OverlayLayers::kMost) return false;
        layers.devices[layers.count++] = below.devices[i];
    }
    return true;
}

#endif

// An overlay shows a file of its layers under a device of its own, with the
// size of the file its data is in, but not always with that file's inode
// number or times: once its attributes alone are copied up (metacopy), it
// shows the upper layer's, and its data stays in a file below that no number
// of the overlay's names. So a regular file of an overlay and a regular file
// on a file system its layers are on (any, where they are unknown) are taken
// for one when they are the same size. Two different files taken for one are
// refused, never converted into each other; one file taken for two would be
// cut while it is read, unless it is empty, when nothing is lost.
bool same_overlay_file(const FileIdentity& overlay, const FileIdentity& other)
{
    const struct stat& x = overlay.status;
    const struct stat& y = other.status;
    return overlay.on_overlay && S_ISREG(x.st_mode) && S_ISREG(y.st_mode) && x.st_dev != y.st_dev &&
           x.st_size == y.st_size && x.st_size != 0 && (!overlay.layers.known || overlay.layers.holds(y.st_dev));
}

} // namespace

std::optional<FileIdentity> identity_of(int fd) noexcept
{
    FileIdentity identity{};
    if (::fstat(fd, &identity.status) != 0) return std::nullopt;
#ifdef __linux__
    struct statfs file_system{};
    identity.on_overlay = ::fstatfs(fd, &file_system) == 0 && file_system.f_type == kOverlayMagic;
    if (identity.on_overlay) find_layers(identity.status.st_dev, identity.layers, 0);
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
    if (identity.on_overlay) find_layers(identity.status.st_dev, identity.layers, 0);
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
    return same_overlay_file(a, b) || same_overlay_file(b, a);
}

} // namespace converter::system_calls
