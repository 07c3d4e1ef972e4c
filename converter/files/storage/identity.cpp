// Whether two open files are one file, or one holds the other (identity.hpp).
#include "identity.hpp"

#include "compare.hpp"
#include "system.hpp"
#include "walk.hpp"

#include <algorithm>

namespace converter::storage {
namespace {

// The file itself as the first link of every way down.
void set_first(Storage& storage, const Link& first)
{
    for (std::size_t i = 0; i < storage.count; ++i) storage.chains[i].links[0] = first;
}

} // namespace

std::optional<FileIdentity> identity_of(Walk& walk, int fd, const FileIdentity* before, const char* name) noexcept
{
    const std::optional<Looked> looked = walk.system().look_at(fd);
    if (!looked) return std::nullopt;
    FileIdentity identity{};
    identity.status = looked->status;
    const struct stat& status = identity.status;
    if (before != nullptr && before->storage.count > 0 && looked->file_system.kind != FileSystem::Kind::overlay) {
        const Link first = Walk::first_link(status, looked->born);
        // The same file, or a new file in that folder's file system, held in what holds the folder.
        if (same_object(first, before->storage.chains[0].links[0]) ||
            (S_ISDIR(before->status.st_mode) && S_ISREG(status.st_mode) && status.st_dev == before->status.st_dev)) {
            identity.storage = before->storage;
            set_first(identity.storage, first);
            return identity;
        }
    }
    identity.storage = walk.storage_of(*looked, fd, name);
    return identity;
}

std::optional<FileIdentity> identity_at(Walk& walk, const char* path) noexcept
{
    const std::optional<Looked> looked = walk.system().look_at(path);
    if (!looked) return std::nullopt;
    const mode_t type = looked->status.st_mode;
    if (!S_ISREG(type) && !S_ISBLK(type) && !S_ISDIR(type)) return std::nullopt;
    FileIdentity identity{};
    identity.status = looked->status;
    identity.storage = walk.storage_of(*looked, -1, path);
    return identity;
}

std::optional<FileIdentity> identity_now(Walk& walk, const FileIdentity& then, int fd) noexcept
{
    FileIdentity now = then;
    if (::fstat(fd, &now.status) != 0) return std::nullopt;
    // The size the file system shows now, not one the kernel kept (FUSE).
    if (const std::optional<struct stat> fresh = walk.system().status_now(fd, nullptr)) now.status.st_size = fresh->st_size;
    if (!S_ISREG(now.status.st_mode)) return now;
    const off_t size = now.status.st_size;
    // An overlay's file copied up since shows the birth time of its copy.
    const std::int64_t born = walk.system().born(fd);
    // The file itself, and the layer's file that holds it when it is an overlay's.
    for (std::size_t i = 0; i < now.storage.count; ++i) {
        Chain& chain = now.storage.chains[i];
        for (std::size_t depth = 0; depth < std::min<std::size_t>(chain.count, 2); ++depth) {
            Link& link = chain.links[depth];
            if (depth == 1 && link.kind != Link::Kind::layer_file) break;
            // A copy made since holds its data now, under another number.
            if (link.kind == Link::Kind::layer_file && link.born != born) link.by_number = false;
            link.smallest = link.largest = size;
            link.born = born;
        }
    }
    return now;
}

bool same_inode(const FileIdentity& a, const FileIdentity& b) noexcept
{
    return a.storage.count > 0 && b.storage.count > 0 &&
           same_object(a.storage.chains[0].links[0], b.storage.chains[0].links[0]);
}

bool same_file(const FileIdentity& a, const FileIdentity& b) noexcept
{
    return may_share_a_byte({a.storage, a.seen}, {b.storage, b.seen});
}

bool same_file_as_held(const FileIdentity& file, const FileIdentity& then, const FileIdentity& now, Look look) noexcept
{
    const Storage held = with_sizes_since(then.storage, now.storage);
    return may_share_a_byte({file.storage, file.seen}, {held, then.seen}, look);
}

} // namespace converter::storage
