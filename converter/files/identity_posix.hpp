// Whether two open files are one file, or one holds the other, on POSIX
// systems.
//
// Every file is stored in something, link by link: a regular file in its file
// system's device, a partition in its disk, a loop device in its backing file
// (itself a file of some file system, or another block device), and so on
// down. A file's storage is that chain, built once when the file is opened.
// Where one thing is stored in several at once (an overlay's files in each of
// its layers, a btrfs file system on each of its devices), the chain branches:
// the storage is a chain through each. Two files are kept apart only when
// every pair of their chains shows that neither holds any byte of the other:
// where two chains first meet, the two must sit in parts of that object that
// cannot overlap (two files of one file system, two partitions of one disk,
// two loop devices on distant parts of one image). A new kind of stacking is
// one more way to find a link, not one more rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <sys/stat.h>

namespace converter::system_calls {

// The part of an object that holds what is above it in the chain.
struct Part {
    // One of its files (of the file system on it), or one of its partitions
    // whose place in it could not be read: two files never share a byte,
    // whatever their place, and two partitions are meant not to. A file and a
    // partition may.
    enum class OneOf : std::uint8_t { nothing, files, partitions };
    OneOf one_of = OneOf::nothing;
    // The bytes from `begin` up to, not including, `end`, where known.
    std::uint64_t begin = 0;
    std::uint64_t end = UINT64_MAX;
};

// One link of a chain: an object and the part of it that holds the file.
struct Link {
    enum class Kind : std::uint8_t {
        inode,      // a file of a file system: `device`, `inode`
        block,      // a block device, by its device number `device`, whatever node names it
        layer_file, // the file of an overlay's layer that holds an overlay's file, which the overlay
                    // does not show: on a device other than the overlay's `device`, with the inode
                    // number `inode` (in the low bits of it, with xino), or made when `born` says, or
                    // of a size from `smallest` to `largest`; the layers' file systems follow it
        unknown,    // something that could not be followed further (no descriptor left): taken
                    // for anything
    };
    Kind kind = Kind::unknown;
    dev_t device = 0;
    ino_t inode = 0;
    off_t smallest = 0; // for a regular file: the sizes it may have; -1 for anything else
    off_t largest = 0;
    std::int64_t born = 0; // for a regular file: when it was made, in nanoseconds, where the file system says; else 0
    Part part;
    bool made_now = false; // a file this run has just made (mark_new)
};

// One way down from a file: first the file itself (the whole of it), then
// what holds it, and so on down to a device held by nothing we can see.
struct Chain {
    static constexpr std::size_t kDepth = 12;
    std::array<Link, kDepth> links{};
    std::size_t count = 0;
};

// What a file is stored in: a chain through each thing that may hold it.
struct Storage {
    static constexpr std::size_t kChains = 8;
    std::array<Chain, kChains> chains{};
    std::size_t count = 0;
};

struct FileIdentity {
    struct stat status;
    Storage storage;
};

// The identity of the file open on `fd`, or nothing when fstat fails. Where
// `before` is what its name showed just before it was opened
// (identity_before_opening) and the two are one file, or the file is new in
// that folder, the chain found then is kept: finding it again may take
// descriptors a run with few has no longer.
std::optional<FileIdentity> identity_of(int fd, const FileIdentity* before = nullptr) noexcept;

// `then`, the identity of the file open on `fd`, with the size it has now
// and the birth time it shows now (an overlay's file copied up since shows
// its copy's; the file it was copied from is still linked by its number);
// nothing when fstat fails. What holds a file does not change while it is
// open: only these are looked at again.
std::optional<FileIdentity> identity_now(const FileIdentity& then, int fd) noexcept;

// The folder a file named `name` is in, by a name ("." or "/" where `name`
// has no folder of its own, else a copy in `room`; nullptr when too long for
// it), and the file's own name in it.
using FolderName = char[4096];
struct Placed {
    const char* folder;
    const char* file;
};
Placed place_of(const char* name, FolderName& room) noexcept;

// What an output named `name` would write, looked at without opening it: the
// regular file it names, or where it names nothing yet (not even a symbolic
// link), the folder a new file would be made in (its file system, and what
// holds that); or nothing.
std::optional<FileIdentity> identity_before_opening(const char* name) noexcept;

// Marks a file this run has just made (O_CREAT with O_EXCL): it was nothing
// when the files opened before it were, so it is not the file of an overlay's
// layer that one of them shows, whatever its number, birth time or size
// (a new file is empty); only what holds it can bring the two together.
void mark_new(FileIdentity& identity) noexcept;

// One file, or one holding the other, at any depth, in either direction.
bool same_file(const FileIdentity& a, const FileIdentity& b) noexcept;

// `file` is, holds or is held by a file held since it looked as `then` and
// looks as `now`, whatever size it had between the two.
bool same_file_as_held(const FileIdentity& file, const FileIdentity& then, const FileIdentity& now) noexcept;

// One file by its numbers alone: the same inode, or the same block device.
bool same_inode(const FileIdentity& a, const FileIdentity& b) noexcept;

} // namespace converter::system_calls
