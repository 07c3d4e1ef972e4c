// Whether two open files are one file, or one holds the other (see
// identity_posix.hpp): what a file is stored in, link by link, and where two
// such chains meet.
#include "identity_posix.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/btrfs.h>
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
bool add(Chain& chain, const Link& link)
{
    if (chain.count == Chain::kDepth) {
        chain.links[Chain::kDepth - 1] = Link{};
        return false;
    }
    chain.links[chain.count++] = link;
    return true;
}

// Keeps a chain followed to its end; with no room left for it, the last one
// kept becomes one that stands for anything.
void keep(Storage& storage, const Chain& chain)
{
    if (storage.count < Storage::kChains) {
        storage.chains[storage.count++] = chain;
        return;
    }
    Chain anything;
    add(anything, Link{});
    storage.chains[Storage::kChains - 1] = anything;
}

// Keeps a chain that cannot be followed further (no descriptor left to ask):
// it ends in a link that stands for anything.
void keep_unknown(Storage& storage, Chain chain)
{
    add(chain, Link{});
    keep(storage, chain);
}

Link block_link(dev_t device, Part part) { return {Link::Kind::block, device, 0, -1, -1, 0, part}; }

// The bytes `begin` to `end` of an object hold its whole content; `inner`
// is the part of that content that holds the file.
Part within(Part inner, std::uint64_t begin, std::uint64_t end)
{
    const auto add_begin = [begin](std::uint64_t offset) { return offset > UINT64_MAX - begin ? UINT64_MAX : begin + offset; };
    return {Part::OneOf::nothing, std::min(add_begin(inner.begin), end), std::min(add_begin(inner.end), end)};
}

// A file system as a file of it shows it: the device number its files show,
// the mount it is seen through (0 where the system does not say), and its
// kind (the magic number statfs gives).
struct FileSystem {
    dev_t device = 0;
    std::uint64_t mount = 0;
    std::int64_t kind = 0;
    // A btrfs file system's own identifier (its UUID), which names its folder
    // in /sys/fs/btrfs, where known.
    bool has_id = false;
    // Read by read_beneath, through a reference cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    std::array<std::uint8_t, 16> id{};
};

// The kinds whose files show a device number of their own, not that of the
// devices their data is on: an overlay's files are in its layers, a btrfs
// file system's on each of its devices.
constexpr std::int64_t kOverlay = 0x794c7630;
constexpr std::int64_t kBtrfs = 0x9123683e;

// When a file was made, in nanoseconds, or 0 where the system does not say:
// the file open on `at` (with `name` empty), or the one `name` names. An
// overlay shows it for the file of its layers that holds its file's
// attributes, unchanged however that file is written.
std::int64_t birth(int at, const char* name)
{
#if defined(__linux__) && defined(STATX_BTIME)
    struct statx status{};
    if (::statx(at, name, (name[0] == '\0' ? AT_EMPTY_PATH : 0) | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &status) == 0 &&
        (status.stx_mask & STATX_BTIME) != 0) {
        return static_cast<std::int64_t>(status.stx_btime.tv_sec) * 1000000000 + status.stx_btime.tv_nsec;
    }
#else
    (void)at, (void)name;
#endif
    return 0;
}

// The file system of the file open on `at` (with `name` empty), or of the
// one `name` names.
std::optional<FileSystem> file_system_of(int at, const char* name);

// All that is read of one file: how it looks, its file system, when it was made.
struct Looked {
    struct stat status;
    FileSystem file_system;
    std::int64_t born = 0;
};

// What the file open on `fd` looks like.
std::optional<Looked> look_at(int fd)
{
    Looked looked{};
    if (::fstat(fd, &looked.status) != 0) return std::nullopt;
    looked.file_system = file_system_of(fd, "").value_or(FileSystem{looked.status.st_dev, 0, 0});
    looked.born = birth(fd, "");
    return looked;
}

// What the file `name` names looks like: through a descriptor of its own where
// one is free, so that all of it is of one file even while the name is turned
// to another; else by the name, and then only if the name shows the same file
// after as before.
std::optional<Looked> look_at(const char* name)
{
#ifdef O_PATH
    const int fd = ::open(name, O_PATH | O_CLOEXEC);
    if (fd >= 0) {
        const std::optional<Looked> looked = look_at(fd);
        ::close(fd);
        return looked;
    }
    if (errno != EMFILE && errno != ENFILE) return std::nullopt;
#endif
    Looked looked{};
    struct stat after{};
    if (::stat(name, &looked.status) != 0) return std::nullopt;
    looked.file_system = file_system_of(AT_FDCWD, name).value_or(FileSystem{looked.status.st_dev, 0, 0});
    looked.born = birth(AT_FDCWD, name);
    if (::stat(name, &after) != 0 || after.st_dev != looked.status.st_dev || after.st_ino != looked.status.st_ino) {
        return std::nullopt;
    }
    return looked;
}

#ifdef __linux__

void follow_file_system(Storage& storage, const Chain& chain, const FileSystem& file_system, int nesting,
                        Part within = kOneFile);

std::optional<FileSystem> file_system_of(int at, const char* name)
{
    struct statfs about{};
    if ((name[0] == '\0' ? ::fstatfs(at, &about) : ::statfs(name, &about)) != 0) return std::nullopt;
    struct statx status{};
    if (::statx(at, name, name[0] == '\0' ? AT_EMPTY_PATH : 0, STATX_MNT_ID, &status) != 0) return std::nullopt;
    // The kind is a 32-bit magic number, which a 32-bit system gives in a signed word (btrfs's is negative there).
    const auto kind = static_cast<std::make_unsigned_t<decltype(about.f_type)>>(about.f_type);
    FileSystem file_system{makedev(status.stx_dev_major, status.stx_dev_minor), 0, static_cast<std::int64_t>(kind)};
    if ((status.stx_mask & STATX_MNT_ID) != 0) file_system.mount = status.stx_mnt_id;
    if (file_system.kind == kBtrfs && name[0] == '\0') {
        // Asked of the file itself: of a descriptor that can ask (not O_PATH),
        // or one opened again from it, which is the same file.
        btrfs_ioctl_fs_info_args info{};
        bool asked = ::ioctl(at, BTRFS_IOC_FS_INFO, &info) == 0;
        if (!asked && errno == EBADF) {
            char again[64];
            std::snprintf(again, sizeof again, "/proc/self/fd/%d", at);
            const int fd = ::open(again, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            asked = fd >= 0 && ::ioctl(fd, BTRFS_IOC_FS_INFO, &info) == 0;
            if (fd >= 0) ::close(fd);
        }
        if (asked) {
            file_system.has_id = true;
            std::memcpy(file_system.id.data(), info.fsid, file_system.id.size());
        }
    }
    return file_system;
}

// --- The mount table: what an overlay's layers and a btrfs file system's devices are

// Undoes the mount table's escapes of a few characters (a space is "\040").
void unescape_octal(char* text)
{
    char* to = text;
    for (const char* from = text; *from != '\0'; ++from) {
        if (from[0] == '\\' && from[1] >= '0' && from[1] <= '3' && from[2] >= '0' && from[2] <= '7' && from[3] >= '0' &&
            from[3] <= '7') {
            *to++ = static_cast<char>((from[1] - '0') * 64 + (from[2] - '0') * 8 + (from[3] - '0'));
            from += 3;
        } else {
            *to++ = *from;
        }
    }
    *to = '\0';
}

// Calls `use` with each line of the mount table (its line end cut off) until
// it returns true. 0; or an errno value where the table cannot be read (EMFILE:
// no descriptor left), or where the line sought was not found and a line too
// long to read was passed over (E2BIG).
template <class Use>
int each_mount(Use use)
{
    int fd;
    do {
        fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    static char text[1 << 16];
    std::size_t kept = 0;
    bool passing_over = false; // the rest of a line longer than `text`
    bool passed_over = false;
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, text + kept, sizeof text - kept);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : passed_over ? E2BIG : 0;
            break;
        }
        const std::size_t end = kept + static_cast<std::size_t>(n);
        std::size_t begin = 0;
        bool found = false;
        while (!found) {
            char* const line_end = static_cast<char*>(std::memchr(text + begin, '\n', end - begin));
            if (line_end == nullptr) break;
            *line_end = '\0';
            found = !passing_over && use(text + begin);
            passing_over = false;
            begin = static_cast<std::size_t>(line_end + 1 - text);
        }
        if (found) break;
        kept = end - begin;
        if (kept == sizeof text) {
            passing_over = passed_over = true;
            kept = 0;
        } else {
            std::memmove(text, text + begin, kept);
        }
    }
    ::close(fd);
    return error;
}

// What a mount's files are stored in beyond the device number they show, as
// the mount table names it: each of an overlay's layers (a file system), each
// of a btrfs file system's devices. Looked up once for each mount a run meets:
// it does not change while mounted, and a run with few descriptors left later
// still finds it.
struct Beneath {
    FileSystem mounted;
    int error = 0; // where the mount table could not be read
    bool too_many = false;
    bool unseen = false; // a layer named relative to a folder we cannot know
    bool passed_over = false; // a layer whose name leads to no folder (now)
    bool found = false;       // a layer whose name leads to a folder
    bool listed = false;      // its line of the mount table was found
    bool at_root = false;     // mounted on the root folder this process sees (a container's own)
    std::size_t layers = 0;
    std::array<FileSystem, 8> layer{};
    std::array<bool, 8> data_only{}; // a layer that holds only the data of files of the layers above
    std::size_t devices = 0;
    std::array<dev_t, 8> device{};
};

// An overlay's layer, named in its options: the name must lead to a folder,
// which is all that can be checked of it. One given relative to the folder
// the overlay was mounted from leads we do not know where.
void add_layer(Beneath& beneath, const char* name, bool data_only)
{
    if (name[0] != '/') {
        beneath.unseen = true;
        return;
    }
    const std::optional<Looked> looked = look_at(name);
    if (!looked || !S_ISDIR(looked->status.st_mode)) {
        beneath.passed_over = true;
        return;
    }
    beneath.found = true;
    const FileSystem* const layer = &looked->file_system;
    for (std::size_t i = 0; i < beneath.layers; ++i) {
        const FileSystem& known = beneath.layer[i];
        if (known.device == layer->device && known.mount == layer->mount) {
            beneath.data_only[i] = beneath.data_only[i] || data_only;
            return;
        }
    }
    if (beneath.layers == beneath.layer.size()) {
        beneath.too_many = true;
        return;
    }
    beneath.data_only[beneath.layers] = data_only;
    beneath.layer[beneath.layers++] = *layer;
}

// An overlay's layers: "lowerdir=a:b" (a colon within a name written "\:",
// and "::" before layers that hold data only), "lowerdir+=a", "datadir+=a",
// "upperdir=a", with the mount table's escapes.
void add_layers(Beneath& beneath, char* options)
{
    for (char* option = options; option != nullptr;) {
        char* const next = std::strchr(option, ',');
        if (next != nullptr) *next = '\0';
        const bool listed = std::strncmp(option, "lowerdir=", 9) == 0;
        bool data_only = std::strncmp(option, "datadir+=", 9) == 0;
        char* const value = std::strchr(option, '=');
        if (value != nullptr && (listed || std::strncmp(option, "upperdir=", 9) == 0 ||
                                 std::strncmp(option, "lowerdir+=", 10) == 0 || std::strncmp(option, "datadir+=", 9) == 0)) {
            unescape_octal(value + 1);
            // Names apart ("::" before data-only layers), and a backslash's escape undone.
            char* name = value + 1;
            char* to = name;
            for (const char* from = name;; ++from) {
                if (*from == '\\' && from[1] != '\0') {
                    *to++ = *++from;
                } else if (*from == '\0' || (listed && *from == ':')) {
                    const bool last = *from == '\0';
                    *to = '\0'; // where no escape was undone, `from` itself
                    if (name[0] == '\0' && listed) {
                        data_only = true; // "::"
                    } else {
                        add_layer(beneath, name, data_only);
                    }
                    if (last) break;
                    name = to = const_cast<char*>(from) + 1;
                } else {
                    *to++ = *from;
                }
            }
        }
        option = next != nullptr ? next + 1 : nullptr;
    }
}

// A btrfs file system's device.
void add_device(Beneath& beneath, dev_t device)
{
    for (std::size_t i = 0; i < beneath.devices; ++i) {
        if (beneath.device[i] == device) return;
    }
    if (beneath.devices == beneath.device.size()) {
        beneath.too_many = true;
        return;
    }
    beneath.device[beneath.devices++] = device;
}

bool sys_folder(dev_t device, char (&folder)[256]);

// The folder of /sys/fs/btrfs that lists the devices of the btrfs file
// system on `device`, found by the device's name in it (a descriptor to look).
int btrfs_listing_of(dev_t device, char (&listing)[320])
{
    listing[0] = '\0';
    char folder[256];
    if (!sys_folder(device, folder)) return 0;
    const char* const slash = std::strrchr(folder, '/');
    const char* const kernel_name = slash != nullptr ? slash + 1 : folder;
    DIR* const file_systems = ::opendir("/sys/fs/btrfs");
    if (file_systems == nullptr) return errno == EMFILE || errno == ENFILE ? errno : 0;
    // One thread reads this folder: readdir_r, which glibc has made obsolete, is not needed.
    // cppcheck-suppress readdirCalled
    while (const dirent* entry = ::readdir(file_systems)) {
        char path[600];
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
int add_listed_devices(Beneath& beneath, const char* listing)
{
    // The names first, the folder closed after: then one descriptor at a
    // time is enough, as a run with few has.
    std::array<std::array<char, 256>, 9> names{};
    std::size_t count = 0;
    DIR* const devices = ::opendir(listing);
    if (devices == nullptr) return errno == EMFILE || errno == ENFILE ? errno : 0;
    // cppcheck-suppress readdirCalled
    while (const dirent* entry = ::readdir(devices)) {
        if (entry->d_name[0] == '.') continue;
        if (count == names.size()) {
            beneath.too_many = true;
            break;
        }
        std::snprintf(names[count++].data(), names[0].size(), "%s", entry->d_name);
    }
    ::closedir(devices);
    int error = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char path[600];
        std::snprintf(path, sizeof path, "%s/%s/dev", listing, names[i].data());
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) error = errno;
            continue;
        }
        char text[32] = {};
        const ssize_t length = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        unsigned major_number = 0, minor_number = 0;
        if (length > 0 && std::sscanf(text, "%u:%u", &major_number, &minor_number) == 2) {
            add_device(beneath, makedev(major_number, minor_number));
        }
    }
    return error;
}

// Reads what `mounted` is stored in from its line of the mount table, found
// by its mount number, or by its device where the system gives no number.
void read_beneath(Beneath& beneath)
{
    const FileSystem& mounted = beneath.mounted;
    beneath.error = each_mount([&beneath, &mounted](char* line) {
        std::uint64_t number = 0;
        unsigned major_number = 0, minor_number = 0;
        if (std::sscanf(line, "%" SCNu64 " %*u %u:%u", &number, &major_number, &minor_number) != 3) return false;
        if (mounted.mount != 0 ? number != mounted.mount : makedev(major_number, minor_number) != mounted.device) {
            return false;
        }
        beneath.listed = true;
        // Its fields: number, parent, device, root, the folder it is mounted on, ...
        const char* mount_point = line;
        for (int field = 0; field < 4 && mount_point != nullptr; ++field) {
            mount_point = std::strchr(mount_point, ' ');
            if (mount_point != nullptr) ++mount_point;
        }
        beneath.at_root = mount_point != nullptr && std::strncmp(mount_point, "/ ", 2) == 0;
        // After " - ": its kind, its source and its file system's options.
        char* const fields = std::strstr(line, " - ");
        if (fields == nullptr) return true;
        char* const source = std::strchr(fields + 3, ' ');
        char* const options = source != nullptr ? std::strchr(source + 1, ' ') : nullptr;
        if (options == nullptr) return true;
        *options = '\0';
        if (mounted.kind == kOverlay) {
            add_layers(beneath, options + 1);
            return true;
        }
        unescape_octal(source + 1);
        struct stat device{};
        if (::stat(source + 1, &device) == 0 && S_ISBLK(device.st_mode)) add_device(beneath, device.st_rdev);
        return true;
    });
    if (beneath.error != 0 || mounted.kind != kBtrfs) return;
    // All of a btrfs file system's devices: those /sys lists for its
    // identifier, or else beside the device the mount table names.
    char listing[320] = "";
    if (mounted.has_id) {
        const auto& id = mounted.id;
        std::snprintf(listing, sizeof listing,
                      "/sys/fs/btrfs/%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x/devices", id[0],
                      id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13],
                      id[14], id[15]);
    } else if (beneath.devices > 0) {
        beneath.error = btrfs_listing_of(beneath.device[0], listing);
    }
    if (beneath.error == 0 && listing[0] != '\0') beneath.error = add_listed_devices(beneath, listing);
}

// What `mounted` is stored in: read once and kept, for as many mounts as
// there is room for; a copy, which following one layer's own layers cannot
// change.
Beneath beneath_of(const FileSystem& mounted)
{
    static std::array<Beneath, 8> known;
    static std::size_t count = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const FileSystem& other = known[i].mounted;
        if (other.mount == mounted.mount && other.device == mounted.device) return known[i];
    }
    Beneath beneath;
    beneath.mounted = mounted;
    read_beneath(beneath);
    // Kept unless the table could not be read: it may be, later, with a descriptor free.
    if (count < known.size() && beneath.error == 0) known[count++] = beneath;
    return beneath;
}

// --- Block devices: /sys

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

// The file system of a loop device's backing file, and when the file was
// made, by the name the device keeps of it (a descriptor to read it), where
// that name still leads to that very file.
std::optional<FileSystem> backing_file_system(const char* folder, const loop_info64& info, std::int64_t& born)
{
    char path[4200];
    std::snprintf(path, sizeof path, "/sys/dev/block/%s/loop/backing_file", folder);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const ssize_t length = ::read(fd, path, sizeof path - 1);
    ::close(fd);
    if (length <= 1) return std::nullopt;
    path[length - 1] = '\0'; // its line end
    const std::optional<Looked> looked = look_at(path);
    if (!looked || looked->status.st_dev != static_cast<dev_t>(info.lo_device) ||
        looked->status.st_ino != static_cast<ino_t>(info.lo_inode)) {
        return std::nullopt;
    }
    born = looked->born;
    return looked->file_system;
}

// From a block device down: a partition is a part of its disk, a loop device
// the part of its backing file from its offset on, and that file one of the
// files of its file system, or another block device. `fd`, when not -1, is
// open on the first device. Each chain followed to its end is kept in `storage`.
void follow_block(Storage& storage, Chain chain, dev_t device, Part part, int fd)
{
    while (add(chain, block_link(device, part))) {
        char folder[256];
        if (!sys_folder(device, folder)) break; // no device of a disk: nothing below
        if (sys_exists(folder, "partition")) {
            dev_t disk = 0;
            if (!disk_of_partition(folder, disk)) break;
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
        if (!sys_exists(folder, "loop")) break;
        loop_info64 info{};
        if (!loop_status(device, folder, fd, info)) return keep_unknown(storage, chain);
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
        const std::optional<FileSystem> file_system = backing_file_system(folder, info, backing.born);
        if (file_system && file_system->kind == kOverlay) {
            // A file of an overlay's layer, known by the number and birth time
            // the overlay shows, as an overlay's file itself is (storage_of);
            // not by its size, which would take any file of the device's size
            // or more for it.
            backing.kind = Link::Kind::layer_file;
            backing.smallest = backing.largest = -1;
        }
        if (!add(chain, backing)) break;
        if (file_system) return follow_file_system(storage, chain, *file_system, 0);
        device = static_cast<dev_t>(info.lo_device);
        part = kOneFile;
    }
    keep(storage, chain);
}

// From a file system down, for a file of it (`within` its device, as one of
// its files, or anywhere in it): one of the files of its device; of each of
// an overlay's layers (the folders its mount names, followed on
// where they are themselves an overlay's, a few deep); of each of a btrfs
// file system's devices.
void follow_file_system(Storage& storage, const Chain& chain, const FileSystem& file_system, int nesting, Part within)
{
    if (file_system.kind != kOverlay && file_system.kind != kBtrfs) {
        return follow_block(storage, chain, file_system.device, within, -1);
    }
    const Beneath beneath = beneath_of(file_system);
    // Layers we cannot see all of: not in the mount table, named relative to
    // an unknown folder, or leading, renamed or removed or hidden since,
    // nowhere. Only the root of
    // a container, whose layers are the host's, names none that leads
    // anywhere, and no name we have can lead to them either.
    const bool partly_seen = (file_system.kind == kOverlay && !beneath.listed) || beneath.unseen ||
                             (beneath.passed_over && (beneath.found || !beneath.at_root));
    if (beneath.error == EMFILE || beneath.error == ENFILE || beneath.error == E2BIG || beneath.too_many ||
        partly_seen || nesting == 4) {
        return keep_unknown(storage, chain);
    }
    if (beneath.layers == 0 && beneath.devices == 0) {
        // A btrfs file system is on some device: one we cannot find may be
        // anything. A container's root overlay is held in its own device alone.
        if (file_system.kind == kBtrfs) return keep_unknown(storage, chain);
        return follow_block(storage, chain, file_system.device, within, -1);
    }
    // A file whose data is in a layer that holds data only (metacopy) shows
    // nothing of that data's file, which has a name and a size of its own:
    // it may be any file of that layer's file system.
    for (std::size_t i = 0; i < beneath.layers; ++i) {
        follow_file_system(storage, chain, beneath.layer[i], nesting + 1, beneath.data_only[i] ? kWhole : within);
    }
    for (std::size_t i = 0; i < beneath.devices; ++i) follow_block(storage, chain, beneath.device[i], within, -1);
}

#else

std::optional<FileSystem> file_system_of(int at, const char* name)
{
    struct stat status{};
    if ((name[0] == '\0' ? ::fstat(at, &status) : ::stat(name, &status)) != 0) return std::nullopt;
    return FileSystem{status.st_dev, 0, 0};
}

void follow_file_system(Storage& storage, Chain chain, const FileSystem& file_system, int /*nesting*/)
{
    add(chain, block_link(file_system.device, kOneFile));
    keep(storage, chain);
}

void follow_block(Storage& storage, Chain chain, dev_t device, Part part, int /*fd*/)
{
    add(chain, block_link(device, part));
    keep(storage, chain);
}

#endif

// The first link of a file's chain: the file itself, whole.
Link first_link(const struct stat& status, std::int64_t born)
{
    if (S_ISBLK(status.st_mode)) return block_link(status.st_rdev, kWhole);
    const off_t size = S_ISREG(status.st_mode) ? status.st_size : -1;
    return {Link::Kind::inode, status.st_dev, status.st_ino, size, size, born, kWhole};
}

// The whole storage of a file that looks as `status`, was made when `born`
// says and is of `file_system`, open on `fd` or -1.
Storage storage_of(const struct stat& status, std::int64_t born, const FileSystem& file_system, int fd)
{
    Storage storage;
    if (S_ISBLK(status.st_mode)) {
        follow_block(storage, Chain{}, status.st_rdev, kWhole, fd);
        return storage;
    }
    Chain chain;
    add(chain, first_link(status, born));
    if (file_system.kind == kOverlay && S_ISREG(status.st_mode)) {
        // An overlay shows a file of its layers under a device of its own,
        // with the size of the file its data is in; with the inode number of
        // an upper or plain lower file (in the low bits, with xino), and for
        // a file copied up, the number of the file it was copied from but the
        // birth time of its copy. The number and the birth time stay while a
        // writer changes the file; the size alone links a file whose
        // attributes alone were copied up (metacopy) and which shows the
        // upper file's number. Which layer holds it is not shown: below this
        // link come the file systems of all of them.
        const off_t size = chain.links[0].smallest;
        add(chain, Link{Link::Kind::layer_file, status.st_dev, status.st_ino, size, size, born, kWhole});
    }
    follow_file_system(storage, chain, file_system, 0);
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
    if (other.made_now) return false;
    if (same_number(layer.inode, other.inode) || same_number(other.inode, layer.inode)) return true;
    if (layer.born != 0 && layer.born == other.born) return true;
    return other.smallest <= layer.largest && layer.smallest <= other.largest;
}

// Whether two chains may hold a byte in common.
bool held_in_one(const Chain& a, const Chain& b)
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

// Whether any way down from one file may share a byte with any from the other.
bool held_in_one(const Storage& a, const Storage& b)
{
    for (std::size_t i = 0; i < a.count; ++i) {
        for (std::size_t j = 0; j < b.count; ++j) {
            if (held_in_one(a.chains[i], b.chains[j])) return true;
        }
    }
    return false;
}

// Calls `use` with each link of a storage.
template <class Storage_, class Use>
void each_link(Storage_& storage, Use use)
{
    for (std::size_t i = 0; i < storage.count; ++i) {
        auto& chain = storage.chains[i];
        for (std::size_t j = 0; j < chain.count; ++j) use(chain.links[j], j);
    }
}

// `now`, with each size it shows widened to the one it had `then`.
FileIdentity widened(const FileIdentity& then, const FileIdentity& now)
{
    FileIdentity wide = now;
    each_link(wide.storage, [&then](Link& link, std::size_t) {
        each_link(then.storage, [&link](const Link& old, std::size_t) {
            if (link.smallest < 0 || old.smallest < 0 || !same_object(link, old)) return;
            link.smallest = std::min(link.smallest, old.smallest);
            link.largest = std::max(link.largest, old.largest);
        });
    });
    return wide;
}

} // namespace

// The file itself as the first link of every way down.
void set_first(Storage& storage, const Link& first)
{
    for (std::size_t i = 0; i < storage.count; ++i) storage.chains[i].links[0] = first;
}

std::optional<FileIdentity> identity_of(int fd, const FileIdentity* before) noexcept
{
    const std::optional<Looked> looked = look_at(fd);
    if (!looked) return std::nullopt;
    FileIdentity identity{};
    identity.status = looked->status;
    const struct stat& status = identity.status;
    const FileSystem& file_system = looked->file_system;
    const std::int64_t born = looked->born;
    if (before != nullptr && before->storage.count > 0 && file_system.kind != kOverlay) {
        const Link first = first_link(status, born);
        // The same file, or a new file in that folder's file system, held in what holds the folder.
        if (same_object(first, before->storage.chains[0].links[0]) ||
            (S_ISDIR(before->status.st_mode) && S_ISREG(status.st_mode) && status.st_dev == before->status.st_dev)) {
            identity.storage = before->storage;
            set_first(identity.storage, first);
            return identity;
        }
    }
    identity.storage = storage_of(status, born, file_system, fd);
    return identity;
}

std::optional<FileIdentity> identity_now(const FileIdentity& then, int fd) noexcept
{
    FileIdentity now = then;
    if (::fstat(fd, &now.status) != 0) return std::nullopt;
    if (!S_ISREG(now.status.st_mode)) return now;
    const off_t size = now.status.st_size;
    // An overlay's file copied up since shows the birth time of its copy.
    const std::int64_t born = birth(fd, "");
    // The file itself, and the layer's file that holds it when it is an overlay's.
    each_link(now.storage, [size, born](Link& link, std::size_t depth) {
        if (depth == 0 || (depth == 1 && link.kind == Link::Kind::layer_file)) {
            link.smallest = link.largest = size;
            link.born = born;
        }
    });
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
    const char* looked_at = name;
    // Outlives the branch below: `looked_at` may point into it.
    // cppcheck-suppress variableScope
    FolderName room;
    if (struct stat named{}; ::stat(name, &named) != 0) {
        // A symbolic link to nothing is not made through: no new file.
        if (errno != ENOENT || ::lstat(name, &named) == 0) return std::nullopt;
        // A new file is made in the folder's file system.
        looked_at = place_of(name, room).folder;
        if (looked_at == nullptr) return std::nullopt;
    }
    const std::optional<Looked> looked = look_at(looked_at);
    if (!looked) return std::nullopt;
    const mode_t type = looked->status.st_mode;
    if (looked_at == name ? !S_ISREG(type) && !S_ISBLK(type) : !S_ISDIR(type)) return std::nullopt;
    FileIdentity identity{};
    identity.status = looked->status;
    identity.storage = storage_of(identity.status, looked->born, looked->file_system, -1);
    return identity;
}

void mark_new(FileIdentity& identity) noexcept
{
    each_link(identity.storage, [](Link& link, std::size_t depth) {
        if (depth == 0) link.made_now = true;
    });
}

bool same_inode(const FileIdentity& a, const FileIdentity& b) noexcept
{
    return a.storage.count > 0 && b.storage.count > 0 &&
           same_object(a.storage.chains[0].links[0], b.storage.chains[0].links[0]);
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
