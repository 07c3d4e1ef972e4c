// Whether two open files are one file, or one holds the other, on POSIX
// systems: what each is stored in (chain.hpp), found when it is opened by a
// walk over the system's readers (walk.hpp), what the run saw of it then, and
// where two such chains meet (compare.hpp). The calls the POSIX file layer
// makes, each given the walk it follows the links with.
#pragma once

#include "chain.hpp"
#include "compare.hpp"
#include "walk.hpp"

#include <optional>

#include <sys/stat.h>

namespace converter::storage {

struct FileIdentity {
    struct stat status;
    Storage storage;
    Seen seen; // what the run saw of the file when it opened it: the file layer's to fill in
};

// The identity of the file open on `fd`, or nothing when fstat fails. Where
// `before` is what its name showed just before it was opened (identity_at)
// and the two are one file, or the file is new in that folder, the chain
// found then is kept: finding it again may take descriptors a run with few
// has no longer.
// `name`, where given, is the name it was opened by (it may lead through
// another process's root folder, into that process's mounts).
std::optional<FileIdentity> identity_of(Walk& walk, int fd, const FileIdentity* before = nullptr,
                                        const char* name = nullptr) noexcept;

// The identity of the regular file, block device or folder `path` names,
// looked at without opening it to read or write it (an overlay would copy a
// file of its lower layer up); nothing for anything else.
std::optional<FileIdentity> identity_at(Walk& walk, const char* path) noexcept;

// `then`, the identity of the file open on `fd`, with the size it has now
// and the birth time it shows now (an overlay's file copied up since shows
// its copy's; the file it was copied from is still linked by its number, and
// its copy, another, by that birth time); nothing when fstat fails. What holds a file does not change while it is
// open: only these are looked at again.
std::optional<FileIdentity> identity_now(Walk& walk, const FileIdentity& then, int fd) noexcept;

// One file, or one holding the other, at any depth, in either direction.
bool same_file(const FileIdentity& a, const FileIdentity& b) noexcept;

// `file` is, holds or is held by a file held since it looked as `then` and
// looks as `now`, whatever size it had between the two.
bool same_file_as_held(const FileIdentity& file, const FileIdentity& then, const FileIdentity& now,
                       Look look = Look::opened) noexcept;

// One file by its numbers alone: the same inode, or the same block device.
bool same_inode(const FileIdentity& a, const FileIdentity& b) noexcept;

} // namespace converter::storage
