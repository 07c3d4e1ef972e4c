// Where two files' chains meet, and whether their parts there can share a
// byte. No system call: what was found of each file (walk.hpp), and what the
// run saw of it when it opened it, decide.
#pragma once

#include "chain.hpp"

#include <cstdint>

namespace converter::storage {

// What the run saw of a file itself, beside what holds it: the kernel's and
// its own answers when the file was opened.
struct Seen {
    bool made_now = false; // a file this run has just made (O_CREAT with O_EXCL), and so is none opened before
    bool asked = false;    // the kernel was asked whether another open file holds it, or no lease can ask
    bool alone = false;    // ... and showed none (a lease it granted)
};

// A file as the comparison takes it: what holds it, and what was seen of it
// (nothing, where only its storage is given).
struct Observed {
    // A storage alone is a file nothing was seen of.
    // cppcheck-suppress noExplicitConstructor
    Observed(const Storage& storage_, Seen seen_ = {}) noexcept : storage(storage_), seen(seen_) {} // NOLINT(google-explicit-constructor)
    const Storage& storage;
    Seen seen;
};

// When two files are compared: before one of them is opened, a look that
// changes nothing and compares numbers alone; once both are open, with the
// file of an overlay's layer also found by when it was made or its size where
// its number does not link it.
enum class Look : std::uint8_t { before_opening, opened };

// One object: the same block device by its number, or the same file by its
// device and inode numbers (the kind of link decides which).
bool same_object(const Link& a, const Link& b) noexcept;

// Whether any way down from one file may share a byte with any from the
// other: one file, or one holding the other, at any depth, in either
// direction.
bool may_share_a_byte(const Observed& a, const Observed& b, Look look = Look::opened) noexcept;

// `now`, with each size it shows widened to the one the same object showed
// in `then`: a held file at any size it had between two looks.
Storage with_sizes_since(const Storage& then, const Storage& now) noexcept;

} // namespace converter::storage
