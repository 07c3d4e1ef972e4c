// How GoogleTest prints a link, a chain and what a file is stored in when a
// storage test fails: kinds by name, devices as major:minor, inode numbers,
// sizes, the part held, and the overlay's number and whether it shows its
// files' numbers where a layer's file says.
#pragma once

#include "converter/files/storage/chain.hpp"

#include <cstdint>
#include <limits>
#include <ostream>

#include <sys/sysmacros.h>

namespace converter::storage {

inline const char* kind_name(Link::Kind kind)
{
    switch (kind) {
    case Link::Kind::inode: return "inode";
    case Link::Kind::block: return "block";
    case Link::Kind::layer_file: return "layer_file";
    case Link::Kind::unknown: return "unknown";
    case Link::Kind::unnamed_image: return "unnamed_image";
    }
    return "?";
}

inline std::ostream& operator<<(std::ostream& out, const Part& part)
{
    const bool whole = part.begin == 0 && part.end == UINT64_MAX;
    if (part.one_of == Part::OneOf::nothing && whole) return out << "whole";
    if (part.one_of == Part::OneOf::files) out << "one of its files";
    if (part.one_of == Part::OneOf::partitions) out << "one of its partitions";
    if (whole) return out;
    if (part.one_of != Part::OneOf::nothing) out << ", ";
    out << "bytes " << part.begin << "..";
    return part.end == UINT64_MAX ? out << "end" : out << part.end;
}

inline void PrintTo(const Part& part, std::ostream* out) { *out << part; }

inline void PrintTo(const Link& link, std::ostream* out)
{
    *out << kind_name(link.kind);
    if (link.kind == Link::Kind::unknown || link.kind == Link::Kind::unnamed_image) return;
    *out << ' ' << major(link.device) << ':' << minor(link.device);
    if (link.kind != Link::Kind::block) *out << " #" << link.inode;
    if (link.smallest >= 0) {
        *out << " size " << link.smallest;
        if (link.largest == std::numeric_limits<off_t>::max()) {
            *out << "..any";
        } else if (link.largest != link.smallest) {
            *out << ".." << link.largest;
        }
    }
    if (link.born != 0) *out << " born " << link.born;
    *out << " (" << link.part << ')';
    if (link.overlay != 0) *out << " overlay " << major(link.overlay) << ':' << minor(link.overlay);
    if (link.by_number) *out << " by_number";
}

inline void PrintTo(const Chain& chain, std::ostream* out)
{
    for (std::size_t i = 0; i < chain.count; ++i) {
        if (i > 0) *out << " -> ";
        PrintTo(chain.links[i], out);
    }
}

inline void PrintTo(const Storage& storage, std::ostream* out)
{
    *out << '{';
    for (std::size_t i = 0; i < storage.count; ++i) {
        *out << (i > 0 ? "; " : " ");
        PrintTo(storage.chains[i], out);
    }
    *out << " }";
}

} // namespace converter::storage
