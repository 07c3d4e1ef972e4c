// Where two chains meet (compare.hpp).
#include "compare.hpp"

#include <algorithm>

namespace converter::storage {
namespace {

// Whether two parts of one object may hold a byte in common.
bool parts_overlap(const Part& a, const Part& b)
{
    // Two files of one file system, two partitions of one disk.
    if (a.one_of != Part::OneOf::nothing && a.one_of == b.one_of) return false;
    return a.begin < b.end && b.begin < a.end;
}

// An overlay's inode number and a layer's: equal, or equal below the bits
// that xino puts the layer's number in.
bool overlay_number_of(ino_t shown, ino_t real)
{
    constexpr std::uint64_t kLow = 0xffffffffU;
    return shown == real || ((static_cast<std::uint64_t>(shown) & kLow) == real && real <= kLow);
}

// Whether the file of a layer that holds an overlay's file (`layer`) may be
// the regular file `other` stands for: a file of another device with the
// number the overlay shows, or, where the overlay may hold it under another
// number and `other` may be held by it, made at the very time it shows, or of
// a size the overlay's file had (a loop device's backing file may have any
// size from the device's on). A file made by this run is none of them. Two different files taken for one are refused,
// never converted into each other; one file taken for two would be cut while
// it is read.
bool may_be_layer_file(const Link& layer, const Seen& layer_seen, const Link& other, const Seen& other_seen, Look look)
{
    if (other.kind != Link::Kind::inode && other.kind != Link::Kind::layer_file) return false;
    if (other.device == layer.device || other.smallest < 0) return false; // not a regular file
    if (other_seen.made_now || layer_seen.made_now) return false;
    if (overlay_number_of(layer.inode, other.inode) || overlay_number_of(other.inode, layer.inode)) return true;
    if (look == Look::before_opening || (layer.by_number && other_seen.alone)) return false;
    if (layer.born != 0 && layer.born == other.born) return true;
    // Where the overlay shows the number of the file its data is in, a copy
    // it made shows the copy's birth time: two known birth times apart say
    // two files, and the size is no more a link.
    if (layer.by_number && layer.born != 0 && other.born != 0) return false;
    return other.smallest <= layer.largest && layer.smallest <= other.largest;
}

// Whether the image a file system may be mounted from, which its mount does
// not lead to, may be the file `other` stands for: any regular file, but one
// that no other open file held when the run asked (a daemon or the kernel
// holds the image of what it has mounted open), or one the run has just made.
// In a look before the output is opened, only a file already asked of the
// kernel is taken for it: a held input, so that no file is made in the file
// system of an input that may be its image.
bool may_be_unnamed_image(const Link& other, const Seen& seen, Look look)
{
    return other.kind == Link::Kind::inode && other.smallest >= 0 && !seen.alone && !seen.made_now &&
           (look == Look::opened || seen.asked);
}

// Whether `other` is of a file held in the file system whose image the link
// at `at` of `chain` is (the link above it): a file of a file system is none
// of its images.
bool held_in_its_file_system(const Chain& chain, std::size_t at, const Chain& other)
{
    if (at == 0) return false;
    for (std::size_t i = 0; i < other.count; ++i) {
        if (same_object(chain.links[at - 1], other.links[i])) return true;
    }
    return false;
}

// Whether the link at `depth` of a chain is the file itself shown again: a
// mirror's file is the file of the same number in the folder it mirrors
// (walk.hpp), and so on down.
bool the_file_again(const Chain& chain, std::size_t depth)
{
    for (std::size_t i = 1; i <= depth; ++i) {
        const Link& link = chain.links[i];
        if (link.kind != Link::Kind::inode || link.inode != chain.links[0].inode || link.part.one_of != Part::OneOf::nothing) {
            return false;
        }
    }
    return depth > 0;
}

// What was seen of the object a chain's link at `depth` stands for: of the
// file itself (the first link), all of it, but that it was alone where it is
// an overlay's, whose being alone says nothing of its layer's file; of the
// file of an overlay's layer that holds it, and of the file a mirror's file
// is, only that it was made now, as the file itself was; of what holds them,
// nothing.
Seen seen_at(const Chain& chain, std::size_t depth, const Seen& seen)
{
    const bool of_an_overlay = chain.count > 1 && chain.links[1].kind == Link::Kind::layer_file;
    if (depth == 0) return {seen.made_now, seen.asked, seen.alone && !of_an_overlay};
    if ((depth == 1 && of_an_overlay) || the_file_again(chain, depth)) return {seen.made_now, false, false};
    return {};
}

// Whether two chains are of files of one overlay (by its own device, through
// any mount of it) that shows the numbers of the files that hold their data:
// each file it shows is one of them, under a device of its layer's where its
// layers are on several file systems, so two files it shows as two (another
// device or number) are two, whatever numbers their layers' file systems give.
bool files_of_one_overlay(const Chain& a, const Chain& b)
{
    if (a.count < 2 || b.count < 2) return false;
    const Link& x = a.links[1];
    const Link& y = b.links[1];
    return x.kind == Link::Kind::layer_file && y.kind == Link::Kind::layer_file && x.by_number && y.by_number &&
           x.overlay != 0 && x.overlay == y.overlay;
}

// Whether two files of one overlay are one file shown under two numbers: both
// with other names, made at the very same time. A link made through an
// overlay mounted in a user namespace (userxattr) to a file of its lower
// layer copies it up, and the two names of that one copy show the lower
// file's number and the copy's.
bool one_file_made_once(const Link& x, const Link& y)
{
    return x.kind == Link::Kind::layer_file && y.kind == Link::Kind::layer_file && x.device == y.device && x.linked &&
           y.linked && x.born != 0 && x.born == y.born;
}

bool chains_may_share_a_byte(const Chain& a, const Seen& a_seen, const Chain& b, const Seen& b_seen, Look look)
{
    const bool layer_files = !files_of_one_overlay(a, b);
    for (std::size_t i = 0; i < a.count; ++i) {
        for (std::size_t j = 0; j < b.count; ++j) {
            const Link& x = a.links[i];
            const Link& y = b.links[j];
            const Seen x_seen = seen_at(a, i, a_seen);
            const Seen y_seen = seen_at(b, j, b_seen);
            if (x.kind == Link::Kind::unknown || y.kind == Link::Kind::unknown) return true;
            if (one_file_made_once(x, y)) return true;
            if (x.kind == Link::Kind::unnamed_image && !held_in_its_file_system(a, i, b) && may_be_unnamed_image(y, y_seen, look)) {
                return true;
            }
            if (y.kind == Link::Kind::unnamed_image && !held_in_its_file_system(b, j, a) && may_be_unnamed_image(x, x_seen, look)) {
                return true;
            }
            if (layer_files && x.kind == Link::Kind::layer_file && may_be_layer_file(x, x_seen, y, y_seen, look)) return true;
            if (layer_files && y.kind == Link::Kind::layer_file && may_be_layer_file(y, y_seen, x, x_seen, look)) return true;
        }
    }
    // Where the two chains first meet, all below is the same for both: the
    // parts of that object they are in decide.
    for (std::size_t i = 0; i < a.count; ++i) {
        for (std::size_t j = 0; j < b.count; ++j) {
            if (same_object(a.links[i], b.links[j])) return parts_overlap(a.links[i].part, b.links[j].part);
        }
    }
    return false;
}

// Calls `use` with each link of a storage.
template <class Storage_, class Use>
void each_link(Storage_& storage, Use use)
{
    for (std::size_t i = 0; i < storage.count; ++i) {
        auto& chain = storage.chains[i];
        for (std::size_t j = 0; j < chain.count; ++j) use(chain.links[j]);
    }
}

} // namespace

bool same_object(const Link& a, const Link& b) noexcept
{
    if (a.kind != b.kind) return false;
    if (a.kind == Link::Kind::block) return a.device == b.device;
    return a.device == b.device && a.inode == b.inode;
}

bool may_share_a_byte(const Observed& a, const Observed& b, Look look) noexcept
{
    for (std::size_t i = 0; i < a.storage.count; ++i) {
        for (std::size_t j = 0; j < b.storage.count; ++j) {
            if (chains_may_share_a_byte(a.storage.chains[i], a.seen, b.storage.chains[j], b.seen, look)) return true;
        }
    }
    return false;
}

Storage with_sizes_since(const Storage& then, const Storage& now) noexcept
{
    Storage wide = now;
    each_link(wide, [&then](Link& link) {
        each_link(then, [&link](const Link& old) {
            if (link.smallest < 0 || old.smallest < 0 || !same_object(link, old)) return;
            link.smallest = std::min(link.smallest, old.smallest);
            link.largest = std::max(link.largest, old.largest);
        });
    });
    return wide;
}

} // namespace converter::storage
