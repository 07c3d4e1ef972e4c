// Whether two open files are one file under two names, on POSIX systems. The
// device and inode numbers say so for most names; a few aliases need a closer
// look: two nodes of one block device, a partition and its disk, a loop device
// (or a partition of one) and the file behind it, and a file seen through an
// overlay and the file in its layer.
#pragma once

#include <optional>

#include <sys/stat.h>

namespace converter::system_calls {

// A file as the system names it: its device and inode numbers.
struct FileNumbers {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;

    bool is(const struct stat& status) const { return known && device == status.st_dev && inode == status.st_ino; }
    bool operator==(const FileNumbers&) const = default;
};

struct FileIdentity {
    struct stat status;
    bool on_overlay = false;
    // A block device: the whole disk it is part of (itself when it is no
    // partition) and, for a partition, the sector it starts at; and the file
    // behind the disk when that is a loop device.
    dev_t disk = 0;
    unsigned long long partition_start = 0;
    FileNumbers backing_file;
};

// The identity of the file open on `fd`, or nothing when fstat fails.
std::optional<FileIdentity> identity_of(int fd) noexcept;

// The identity of the regular file `name` names, as far as it can be had
// without opening it (no loop device, no partition), or nothing.
std::optional<FileIdentity> identity_of_regular_file(const char* name) noexcept;

// One file, under any of the names above.
bool same_file(const FileIdentity& a, const FileIdentity& b) noexcept;

// `file` is a file held since it looked as `then` and looks as `now`, under
// any of the names above, whatever size it had between the two.
bool same_file_as_held(const FileIdentity& file, const FileIdentity& then, const FileIdentity& now) noexcept;

// One file by its numbers alone: the same inode, or the same block device.
bool same_inode(const FileIdentity& a, const FileIdentity& b) noexcept;

} // namespace converter::system_calls
