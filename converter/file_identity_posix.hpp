// Whether two open files are one file under two names, on POSIX systems. The
// device and inode numbers say so for most names; a few aliases need a closer
// look: two nodes of one block device, a file seen through a file system
// stacked on another (an overlay), and a loop device and the file behind it.
#pragma once

#include <optional>

#include <sys/stat.h>

namespace converter::system_calls {

struct FileIdentity {
    struct stat status;
    // A loop device: the device and inode numbers of its backing file.
    bool has_backing_file = false;
    dev_t backing_device = 0;
    ino_t backing_inode = 0;
};

// The identity of the file open on `fd`, or nothing when fstat fails.
std::optional<FileIdentity> identity_of(int fd) noexcept;

bool same_file(const FileIdentity& a, const FileIdentity& b) noexcept;

} // namespace converter::system_calls
