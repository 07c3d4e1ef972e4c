// One file's stat, statx and statfs, on Linux (one_file.hpp).
#include "one_file.hpp"

#include "../posix_calls.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace converter::storage {
namespace {

// The kinds whose files show a device number of their own, not that of the
// devices their data is on (the magic numbers statfs gives: 32 bits, which a
// 32-bit system gives in a signed word, where btrfs's is negative).
constexpr std::uint32_t kOverlayMagic = 0x794c7630;
constexpr std::uint32_t kBtrfsMagic = 0x9123683e;

// The kinds held in memory, or of the kernel's own making, with nothing
// beneath them: tmpfs, ramfs, proc, sysfs, devpts, cgroup and cgroup2,
// debugfs, tracefs, securityfs, pipefs, sockfs, anonymous inodes, mqueue,
// hugetlbfs, bpf, configfs, pstore, efivarfs, binfmt_misc, nsfs.
constexpr std::uint32_t kInMemory[] = {0x01021994, 0x858458f6, 0x9fa0,     0x62656572, 0x1cd1,     0x27e0eb,
                                      0x63677270, 0x64626720, 0x74726163, 0x73636673, 0x50495045, 0x534f434b,
                                      0x09041934, 0x19800202, 0x958458f6, 0xcafe4a11, 0x62656570, 0x6165676c,
                                      0xde5e81e4, 0x42494e4d, 0x6e736673};

FileSystem::Kind kind_of(std::uint32_t magic)
{
    if (magic == kOverlayMagic) return FileSystem::Kind::overlay;
    if (magic == kBtrfsMagic) return FileSystem::Kind::btrfs;
    for (const std::uint32_t in_memory : kInMemory) {
        if (magic == in_memory) return FileSystem::Kind::memory;
    }
    return FileSystem::Kind::plain;
}

// The statx flags that ask of the file open on `at` (with `name` empty), or of the one `name` names.
int at_flags(const char* name) { return name[0] == '\0' ? AT_EMPTY_PATH : 0; }

// When a file was made, in nanoseconds, as statx showed it; 0 where it does not say.
std::int64_t born_of(const struct statx& status)
{
    if ((status.stx_mask & STATX_BTIME) == 0) return 0;
    return static_cast<std::int64_t>(status.stx_btime.tv_sec) * 1000000000 + status.stx_btime.tv_nsec;
}

// A btrfs file system's identifier, asked of the file open on `fd`: of a
// descriptor that can ask (not O_PATH), or one opened again from it, which is
// the same file.
void read_btrfs_id(int fd, FileSystem& file_system)
{
    btrfs_ioctl_fs_info_args info{};
    bool asked = ::ioctl(fd, BTRFS_IOC_FS_INFO, &info) == 0;
    if (!asked && errno == EBADF) {
        char again[64];
        std::snprintf(again, sizeof again, "/proc/self/fd/%d", fd);
        const int own = posix::open_file(again, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        asked = own >= 0 && ::ioctl(own, BTRFS_IOC_FS_INFO, &info) == 0;
        if (own >= 0) ::close(own);
    }
    if (asked) {
        file_system.has_id = true;
        std::memcpy(file_system.id.data(), info.fsid, file_system.id.size());
    }
}

// The file system of the file open on `at` (with `name` empty), or of the
// one `name` names, and when that file was made (`born`, as born_of).
std::optional<FileSystem> file_system_at(int at, const char* name, std::int64_t& born)
{
    struct statfs about{};
    if ((name[0] == '\0' ? ::fstatfs(at, &about) : ::statfs(name, &about)) != 0) return std::nullopt;
    struct statx status{};
    if (::statx(at, name, at_flags(name), STATX_MNT_ID | STATX_BTIME, &status) != 0) return std::nullopt;
    born = born_of(status);
    FileSystem file_system{makedev(status.stx_dev_major, status.stx_dev_minor), 0, FileSystem::Kind::plain};
    if ((status.stx_mask & STATX_MNT_ID) != 0) file_system.mount = status.stx_mnt_id;
    file_system.kind = kind_of(static_cast<std::uint32_t>(about.f_type));
    if (file_system.kind == FileSystem::Kind::btrfs && name[0] == '\0') read_btrfs_id(at, file_system);
    return file_system;
}

} // namespace

std::optional<Looked> one_file_looked(int fd) noexcept
{
    Looked looked{};
    if (::fstat(fd, &looked.status) != 0) return std::nullopt;
    looked.file_system = file_system_at(fd, "", looked.born).value_or(FileSystem{looked.status.st_dev});
    return looked;
}

std::optional<Looked> one_file_looked(const char* name) noexcept
{
    const int fd = posix::open_file(name, O_PATH | O_CLOEXEC);
    if (fd >= 0) {
        const std::optional<Looked> looked = one_file_looked(fd);
        ::close(fd);
        return looked;
    }
    if (!posix::out_of_descriptors(errno)) return std::nullopt;
    Looked looked{};
    struct stat after{};
    if (::stat(name, &looked.status) != 0) return std::nullopt;
    looked.file_system = file_system_at(AT_FDCWD, name, looked.born).value_or(FileSystem{looked.status.st_dev});
    if (::stat(name, &after) != 0 || !posix::same_numbers(after, looked.status)) {
        return std::nullopt;
    }
    return looked;
}

std::int64_t one_file_born(int fd) noexcept
{
    struct statx status{};
    return ::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &status) == 0 ? born_of(status) : 0;
}

std::optional<struct stat> one_file_status_now(int fd, const char* name) noexcept
{
    struct statx now{};
    const int at = fd >= 0 ? fd : AT_FDCWD;
    const char* const named = fd >= 0 ? "" : name;
    if (::statx(at, named, at_flags(named) | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &now) != 0) return std::nullopt;
    struct stat status{};
    status.st_dev = makedev(now.stx_dev_major, now.stx_dev_minor);
    status.st_ino = static_cast<ino_t>(now.stx_ino);
    status.st_mode = now.stx_mode;
    status.st_nlink = now.stx_nlink;
    status.st_size = static_cast<off_t>(now.stx_size);
    status.st_mtim = {static_cast<time_t>(now.stx_mtime.tv_sec), static_cast<long>(now.stx_mtime.tv_nsec)};
    status.st_ctim = {static_cast<time_t>(now.stx_ctime.tv_sec), static_cast<long>(now.stx_ctime.tv_nsec)};
    return status;
}

bool one_file_path(int fd, const char* name, char* path, std::size_t size) noexcept
{
    if (fd < 0) {
        char resolved[PATH_MAX];
        if (::realpath(name, resolved) == nullptr) return false;
        const std::size_t length = std::strlen(resolved);
        if (length >= size) return false;
        std::memcpy(path, resolved, length + 1);
        return true;
    }
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, path, size);
    if (length <= 0 || static_cast<std::size_t>(length) >= size || path[0] != '/') return false;
    path[length] = '\0';
    // A removed file keeps the name it had, with this after it.
    constexpr std::string_view kRemoved = " (deleted)";
    const std::string_view shown(path, static_cast<std::size_t>(length));
    return !shown.ends_with(kRemoved);
}

} // namespace converter::storage
