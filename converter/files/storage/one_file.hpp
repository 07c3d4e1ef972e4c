// One file's stat, statx and statfs, on Linux: how it looks, its file system
// (the device its files show, the mount it is seen through, its kind) and
// when it was made.
#pragma once

#include "system.hpp"

namespace converter::storage {

// The file open on `fd`.
std::optional<Looked> one_file_looked(int fd) noexcept;

// The file `name` names: through a descriptor of its own where one is free,
// so that all of it is of one file even while the name is turned to another;
// else by the name, and then only if the name shows the same file after as
// before.
std::optional<Looked> one_file_looked(const char* name) noexcept;

// When the file open on `fd` was made, in nanoseconds, or 0 where the file
// system does not say. An overlay shows it for the file of its layers that
// holds its file's attributes, unchanged however that file is written.
std::int64_t one_file_born(int fd) noexcept;

// How the file open on `fd` (or, where that is -1, the one `name` names)
// looks, asked with AT_STATX_FORCE_SYNC: a FUSE file system's kept
// attributes are asked of its daemon again. Its numbers, kind, size and times.
std::optional<struct stat> one_file_status_now(int fd, const char* name) noexcept;

// The path of the file open on `fd` (/proc/self/fd), or where `fd` is -1 of
// the one `name` names (realpath), from the root folder, every link in it
// followed; false for a file removed, a path too long for `size`, or one that
// cannot be read. Takes no descriptor.
bool one_file_path(int fd, const char* name, char* path, std::size_t size) noexcept;

} // namespace converter::storage
