// Whether two open files are one file under two names (see file_identity_posix.hpp).
#include "file_identity_posix.hpp"

#include <cstdint>

#ifdef __linux__
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#endif

namespace converter::system_calls {
namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// A file seen through a file system stacked on the one that holds it (an
// overlay's merged view and its layers) shows under two devices with the inode
// number of the file beneath, or that number with the layer in its top bits
// (an overlay's xino). Two regular files that agree on that number, their size
// and both times to the nanosecond are taken for one: two distinct files would
// have to have been made and last changed in the same nanosecond with the
// same number on two file systems. A snapshot of a file system that keeps
// numbers and times is taken for its original too, which only refuses a run.
bool same_stacked_file(const struct stat& a, const struct stat& b)
{
    constexpr std::uint64_t kInodeBits = (std::uint64_t{1} << 48) - 1;
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) &&
           (static_cast<std::uint64_t>(a.st_ino) & kInodeBits) == (static_cast<std::uint64_t>(b.st_ino) & kInodeBits) &&
           a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim);
}

// A loop device and the file it reads and writes are one file.
bool backs(const FileIdentity& loop, const struct stat& file)
{
    return loop.has_backing_file && loop.backing_device == file.st_dev && loop.backing_inode == file.st_ino;
}

} // namespace

std::optional<FileIdentity> identity_of(int fd) noexcept
{
    FileIdentity identity{};
    if (::fstat(fd, &identity.status) != 0) return std::nullopt;
#ifdef __linux__
    constexpr unsigned kLoopMajor = 7;
    if (S_ISBLK(identity.status.st_mode) && major(identity.status.st_rdev) == kLoopMajor) {
        loop_info64 info{};
        // A loop device with no file behind it answers ENXIO: nothing to compare.
        if (::ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
            identity.has_backing_file = true;
            identity.backing_device = static_cast<dev_t>(info.lo_device);
            identity.backing_inode = static_cast<ino_t>(info.lo_inode);
        }
    }
#endif
    return identity;
}

bool same_file(const FileIdentity& a, const FileIdentity& b) noexcept
{
    const struct stat& x = a.status;
    const struct stat& y = b.status;
    if (x.st_dev == y.st_dev && x.st_ino == y.st_ino) return true;
    // Device nodes are inodes of their own, wherever they are made.
    if (S_ISBLK(x.st_mode) && S_ISBLK(y.st_mode) && x.st_rdev == y.st_rdev) return true;
    return same_stacked_file(x, y) || backs(a, y) || backs(b, x);
}

} // namespace converter::system_calls
