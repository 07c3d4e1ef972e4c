// Where two files' chains meet, and whether their parts there can share a
// byte. No system call: what was found of each file (walk.hpp) decides.
#pragma once

#include "chain.hpp"

namespace converter::storage {

// One object: the same block device by its number, or the same file by its
// device and inode numbers (the kind of link decides which).
bool same_object(const Link& a, const Link& b) noexcept;

// Whether any way down from one file may share a byte with any from the
// other: one file, or one holding the other, at any depth, in either
// direction.
// `guesses`: whether a file of an overlay's layer may be found by the time
// it was made or its size where its number does not link it; a look before
// a file is opened, which cannot change it, leaves them to the look after.
bool may_share_a_byte(const Storage& a, const Storage& b, bool guesses = true) noexcept;

// `now`, with each size it shows widened to the one the same object showed
// in `then`: a held file at any size it had between two looks.
Storage with_sizes_since(const Storage& then, const Storage& now) noexcept;

} // namespace converter::storage
