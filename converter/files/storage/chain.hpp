// What a file is stored in, link by link, on POSIX systems.
//
// Every file is stored in something: a regular file in its file system's
// device, a partition in its disk, a loop device in its backing file (itself
// a file of some file system, or another block device), and so on down. A
// file's storage is that chain, built once when the file is opened (walk.hpp).
// Where one thing is stored in several at once (an overlay's files in each of
// its layers, a btrfs file system on each of its devices), the chain branches:
// the storage is a chain through each. Two files are kept apart only when
// every pair of their chains shows that neither holds any byte of the other
// (compare.hpp). A new kind of stacking is one more way to find a link, not
// one more rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace converter::storage {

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

inline constexpr Part kWhole{};
inline constexpr Part kOneFile{Part::OneOf::files, 0, UINT64_MAX};
inline constexpr Part kOnePartition{Part::OneOf::partitions, 0, UINT64_MAX};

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
        unnamed_image, // the image a file system on no block device may be mounted from, where its
                       // mount names none that can be followed (a name relative to a folder we do not
                       // know, or none at all): taken for any regular file that no lease showed alone
    };
    Kind kind = Kind::unknown;
    dev_t device = 0;
    ino_t inode = 0;
    off_t smallest = 0; // for a regular file: the sizes it may have; -1 for anything else
    off_t largest = 0;
    std::int64_t born = 0; // for a regular file: when it was made, in nanoseconds, where the file system says; else 0
    Part part;
    // Of a layer's file: the overlay shows the number of the file that holds
    // its data (no metacopy, no layer that holds data only), and no copy of
    // it was made since it was looked at: a file of another number is that
    // file only where it is held open by the overlay, which a lease granted
    // on it rules out (compare.hpp).
    bool by_number = false;
    // Of a layer's file: the overlay's file has more than one name (a hard link).
    bool linked = false;
    // Of a layer's file: the overlay whose file it holds, by the device number
    // its mount table line gives (the same through every mount of it), where known.
    dev_t overlay = 0;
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

// A block device, by its number, and the part of it that holds the file.
Link block_link(dev_t device, Part part) noexcept;

// Adds a link; a chain too deep to follow ends in one that stands for
// anything, and false says so.
bool add_link(Chain& chain, const Link& link) noexcept;

// Keeps a chain followed to its end; with no room left for it, the last one
// kept becomes one that stands for anything.
void keep_chain(Storage& storage, const Chain& chain) noexcept;

// Keeps a chain that cannot be followed further: it ends in a link that
// stands for anything.
void keep_unknown(Storage& storage, Chain chain) noexcept;

// Where `inner`, a part of what the bytes `begin` to `end` of an object hold,
// lies in that object.
Part part_in_range(Part inner, std::uint64_t begin, std::uint64_t end) noexcept;

// Where `inner`, a part of a partition's content, lies in its disk: the
// partition starts at sector `start` and is `sectors` long (sectors of 512
// bytes, as the kernel counts them).
Part part_in_disk(Part inner, std::uint64_t start, std::uint64_t sectors) noexcept;

// Where `inner`, a part of a loop device's content, lies in its backing file
// or device: from `offset` on, `size_limit` bytes long (0: to the end).
Part part_in_backing_file(Part inner, std::uint64_t offset, std::uint64_t size_limit) noexcept;

} // namespace converter::storage
