// The files behind a name of an overlay or of a FUSE mirror of a folder:
// what an opener of the name opens in its turn (an overlay's upper file, or
// its lower file until it is copied up; the mirrored folder's file), by the
// names the mount table gives, on Linux. Another program that has one of them
// open holds the file under its other name, which a lease on this name does
// not show.
#pragma once

#include "../posix_calls.hpp"
#include "system.hpp"

#include <array>
#include <cstddef>

namespace converter::storage {

struct NamesBehind {
    static constexpr std::size_t kMost = 4;
    std::array<posix::FolderName, kMost> names{};
    std::size_t count = 0;
};

// The names of the regular files behind the file `name` names, as they are
// now (none for a file of any other file system, or one whose mount cannot
// be read).
NamesBehind names_behind(System& system, const char* name) noexcept;

} // namespace converter::storage
