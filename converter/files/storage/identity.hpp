// Whether two open files are one file, or one holds the other, on POSIX
// systems: what each is stored in (chain.hpp), found when it is opened
// (walk.hpp), and where two such chains meet (compare.hpp). The calls the
// POSIX file layer makes.
#pragma once

#include "chain.hpp"

#include <optional>

#include <sys/stat.h>

namespace converter::storage {

struct FileIdentity {
    struct stat status;
    Storage storage;
};

// The identity of the file open on `fd`, or nothing when fstat fails. Where
// `before` is what its name showed just before it was opened (identity_at)
// and the two are one file, or the file is new in that folder, the chain
// found then is kept: finding it again may take descriptors a run with few
// has no longer.
// `name`, where given, is the name it was opened by (it may lead through
// another process's root folder, into that process's mounts).
std::optional<FileIdentity> identity_of(int fd, const FileIdentity* before = nullptr, const char* name = nullptr) noexcept;

// The identity of the regular file, block device or folder `path` names,
// looked at without opening it to read or write it (an overlay would copy a
// file of its lower layer up); nothing for anything else.
std::optional<FileIdentity> identity_at(const char* path) noexcept;

// `then`, the identity of the file open on `fd`, with the size it has now
// and the birth time it shows now (an overlay's file copied up since shows
// its copy's; the file it was copied from is still linked by its number, and
// its copy, another, by that birth time); nothing when fstat fails. What holds a file does not change while it is
// open: only these are looked at again.
std::optional<FileIdentity> identity_now(const FileIdentity& then, int fd) noexcept;

// Marks a file this run has just made (O_CREAT with O_EXCL): it was nothing
// when the files opened before it were, so it is not the file of an overlay's
// layer that one of them shows, whatever its number, birth time or size
// (a new file is empty); only what holds it can bring the two together.
void mark_new(FileIdentity& identity) noexcept;

// Marks a regular file the kernel was asked of whether any other open file
// holds it (or which no lease can ask), and `alone` where it showed none (a
// lease it granted): an overlay holds the file of its layer that holds a file
// of it open while that is open, so a file alone is no such file of an
// overlay file the run holds. An overlay's file itself is not marked alone:
// that it is says nothing of its layer's file.
void mark_asked(FileIdentity& identity, bool alone) noexcept;

// One file, or one holding the other, at any depth, in either direction.
bool same_file(const FileIdentity& a, const FileIdentity& b) noexcept;

// `file` is, holds or is held by a file held since it looked as `then` and
// looks as `now`, whatever size it had between the two. `guesses`: whether
// the file of an overlay's layer may be taken for one by the time it was made
// or its size (not for a look before a file is opened, which changes nothing).
bool same_file_as_held(const FileIdentity& file, const FileIdentity& then, const FileIdentity& now,
                       bool guesses = true) noexcept;

// One file by its numbers alone: the same inode, or the same block device.
bool same_inode(const FileIdentity& a, const FileIdentity& b) noexcept;

} // namespace converter::storage
