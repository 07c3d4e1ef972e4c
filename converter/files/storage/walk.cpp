// Following what holds a file (walk.hpp).
#include "walk.hpp"

#include "../posix_calls.hpp"
#include "overlay_options.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace converter::storage {
namespace {

// Adds a btrfs file system's device, once.
void add_device(MountHolders& holders, dev_t device)
{
    for (std::size_t i = 0; i < holders.devices; ++i) {
        if (holders.device[i] == device) return;
    }
    if (holders.devices == holders.device.size()) {
        holders.too_many = true;
        return;
    }
    holders.device[holders.devices++] = device;
}

// A file of an overlay's layer that holds what is above it in a chain (a
// loop device's backing file, an image a file system is mounted from), where
// the overlay shows it: known by the number and birth time it shows, as an
// overlay's file itself is (storage_of); not by its size, which would take any
// file of that size or more for it.
Link as_layer_file(Link file)
{
    file.kind = Link::Kind::layer_file;
    file.smallest = file.largest = -1;
    return file;
}

} // namespace

Link Walk::first_link(const struct stat& status, std::int64_t born) noexcept
{
    if (S_ISBLK(status.st_mode)) return block_link(status.st_rdev, kWhole);
    const off_t size = S_ISREG(status.st_mode) ? status.st_size : -1;
    return {Link::Kind::inode, status.st_dev, status.st_ino, size, size, born, kWhole};
}

// The folder `name` names, as the mount table read names it: from the root of
// the process whose mount it is, where that is another's; else as it is.
std::optional<Looked> Walk::folder_in_view(const char* name)
{
    std::optional<Looked> looked = look_in_view(name);
    if ((!looked || !S_ISDIR(looked->status.st_mode)) && view_.root[0] != '\0') looked = system_.look_at(name);
    if (!looked || !S_ISDIR(looked->status.st_mode)) return std::nullopt;
    return looked;
}

// A FUSE file system mounted from a folder named in full mirrors that folder
// (bindfs): where its files are, in that folder, is kept.
void Walk::read_mirror(MountHolders& holders, const MountLine& line)
{
    holders.mirror = mirrored_folder(line, holders.behind, sizeof holders.behind) && folder_in_view(holders.behind) &&
                     std::snprintf(holders.mount_point, sizeof holders.mount_point, "%s", line.mount_point) <
                         static_cast<int>(sizeof holders.mount_point);
}

// An overlay's layer, named in its options: the name must lead to a folder,
// which is all that can be checked of it. One given relative to the folder
// the overlay was mounted from leads we do not know where.
void Walk::add_layer(MountHolders& holders, const char* name, bool data_only)
{
    if (name[0] != '/') {
        holders.unseen = true;
        return;
    }
    const std::optional<Looked> looked = folder_in_view(name);
    if (!looked) {
        holders.passed_over = true;
        return;
    }
    holders.found = true;
    const FileSystem& layer = looked->file_system;
    // An overlay's file shows what an overlay beneath shows of its own, which may be no number of its data's file.
    holders.guesses = holders.guesses || layer.kind == FileSystem::Kind::overlay;
    for (std::size_t i = 0; i < holders.layers; ++i) {
        const FileSystem& known = holders.layer[i];
        if (known.device == layer.device && known.mount == layer.mount) {
            holders.data_only[i] = holders.data_only[i] || data_only;
            return;
        }
    }
    if (holders.layers == holders.layer.size()) {
        holders.too_many = true;
        return;
    }
    holders.data_only[holders.layers] = data_only;
    holders.layer[holders.layers++] = layer;
}

// Reads what `mounted` is stored in from its line of the mount table, found
// by its mount number, or by its device where the system gives no number.
void Walk::read_holders(MountHolders& holders)
{
    const FileSystem& mounted = holders.mounted;
    MountLine line;
    int found = system_.mount_line(view_.table, mounted, line);
    if (found == ENOENT && view_.root[0] != '\0') found = system_.mount_line(View{}.table, mounted, line);
    holders.error = found == ENOENT ? 0 : found;
    if (holders.error != 0) return;
    if (found == 0) {
        holders.listed = true;
        holders.own_device = line.device;
        holders.at_root = line.mount_point[0] == '/' && line.mount_point[1] == '\0';
        if (mounted.kind == FileSystem::Kind::overlay) {
            holders.guesses = line.options != nullptr && overlay_metacopy(line.options, system_.overlay_metacopy_by_default());
            OverlayLayers layers(line.options);
            for (OverlayLayer layer; layers.next(layer);) {
                add_layer(holders, layer.name, layer.data_only);
                holders.guesses = holders.guesses || layer.data_only;
            }
            return;
        }
        read_mirror(holders, line);
        if (holders.mirror) return;
        const std::string_view kind = line.kind;
        const bool fuse = is_fuse(line);
        // What it was mounted from: a block device, or an image file named
        // in full (a name relative to where the mount was made leads nowhere
        // we know; a FUSE daemon's image is seen by its being held open).
        if (const std::optional<Looked> source = system_.look_at(line.source)) {
            if (S_ISBLK(source->status.st_mode)) add_device(holders, source->status.st_rdev);
            if (S_ISREG(source->status.st_mode) && line.source[0] == '/' && mounted.kind == FileSystem::Kind::plain) {
                holders.has_image = true;
                holders.image = *source;
            }
        }
        // A FUSE file system named in full that leads to no folder, image or
        // device now (renamed since, out of a chroot's sight) may be a mirror
        // of anything.
        holders.unseen = fuse && line.source[0] == '/' && !holders.has_image && holders.devices == 0;
        holders.unnamed_layers = kind == "fuse.fuse-overlayfs" || kind == "fuse.bindfs";
        holders.unnamed_image = mounted.kind == FileSystem::Kind::plain && !holders.has_image && holders.devices == 0 &&
                                !holders.unnamed_layers && line.source[0] != '/' && std::strchr(line.source, ':') == nullptr;
    }
    if (mounted.kind != FileSystem::Kind::btrfs) return;
    // All of a btrfs file system's devices: those /sys lists for its
    // identifier, or else beside the device the mount table names.
    DeviceNumbers listed;
    holders.error = system_.btrfs_devices(mounted, holders.devices > 0 ? holders.device[0] : 0, listed);
    holders.too_many = holders.too_many || listed.too_many;
    for (std::size_t i = 0; i < listed.count; ++i) add_device(holders, listed.numbers[i]);
}

// What `mounted` is stored in: read once and kept, for as many mounts as
// there is room for; a copy, which following one layer's own layers cannot
// change.
MountHolders Walk::holders_of(const FileSystem& mounted)
{
    for (std::size_t i = 0; i < known_count_; ++i) {
        const FileSystem& other = known_[i].mounted;
        if (other.mount == mounted.mount && other.device == mounted.device) return known_[i];
    }
    MountHolders holders;
    holders.mounted = mounted;
    read_holders(holders);
    // Kept unless the table could not be read: it may be, later, with a descriptor free.
    if (known_count_ < known_.size() && holders.error == 0) known_[known_count_++] = holders;
    return holders;
}

// From a block device down: a partition is a part of its disk, a loop device
// the part of its backing file from its offset on, and that file one of the
// files of its file system, or another block device. `fd`, when not -1, is
// open on the first device. Each chain followed to its end is kept in `storage`.
void Walk::follow_block(Storage& storage, Chain chain, dev_t device, Part part, int fd)
{
    while (add_link(chain, block_link(device, part))) {
        BlockFolder folder;
        if (!system_.block_folder(device, folder)) break; // no device of a disk: nothing below
        const System::BlockKind kind = system_.block_kind(folder);
        if (kind == System::BlockKind::partition) {
            if (!partition_in_disk(folder, device, part)) break;
            fd = -1;
            continue;
        }
        if (kind != System::BlockKind::loop) break;
        LoopStatus loop;
        if (!system_.loop_status(device, folder, fd, loop)) return keep_unknown(storage, chain);
        part = part_in_backing_file(part, loop.offset, loop.size_limit);
        fd = -1;
        if (loop.backing_node != 0) { // a loop device on a node of a block device
            device = loop.backing_node;
            continue;
        }
        const std::optional<Looked> backing_file = loop_backing_file(folder, loop);
        if (!add_link(chain, backing_link(folder, loop, part, backing_file))) break;
        if (backing_file) return follow_file_system(storage, chain, backing_file->file_system, 0);
        device = loop.backing_device;
        part = kOneFile;
    }
    keep_chain(storage, chain);
}

// A partition's place in its disk decides (a descriptor each to read it): the
// entries of a partition table the kernel reads may overlap. Where it cannot
// be read, being two partitions is taken to keep two files apart, as
// partitions are meant to. `device` and `part` become the disk and the part
// of it; false where the disk is not known.
bool Walk::partition_in_disk(const char* folder, dev_t& device, Part& part)
{
    dev_t disk = 0;
    if (!system_.disk_of_partition(folder, disk)) return false;
    std::uint64_t start = 0, sectors = 0;
    part = system_.partition_place(folder, start, sectors) ? part_in_disk(part, start, sectors) : kOnePartition;
    device = disk;
    return true;
}

// A loop device's backing file as looked at by the name the device keeps of
// it, where that name still leads to that very file: its file system.
std::optional<Looked> Walk::loop_backing_file(const char* folder, const LoopStatus& loop)
{
    posix::FolderName name;
    if (!system_.loop_backing_name(folder, name, sizeof name)) return std::nullopt;
    std::optional<Looked> backing_file = system_.look_at(name);
    if (backing_file && (backing_file->status.st_dev != loop.backing_device || backing_file->status.st_ino != loop.backing_inode)) {
        return std::nullopt;
    }
    return backing_file;
}

// The link of a loop device's backing file, holding `part` of it. Its size
// is the device's (in whole sectors) and its offset, with up to a sector more,
// or more still past a size limit; not known without a descriptor to read it.
Link Walk::backing_link(const char* folder, const LoopStatus& loop, Part part, const std::optional<Looked>& backing_file)
{
    Link backing{Link::Kind::inode, loop.backing_device, loop.backing_inode, 0, std::numeric_limits<off_t>::max(), 0, part};
    if (std::uint64_t sectors = 0; system_.size_in_sectors(folder, sectors)) {
        backing.smallest = static_cast<off_t>(loop.offset + sectors * 512);
        backing.largest = loop.size_limit == 0 ? backing.smallest + 511 : std::numeric_limits<off_t>::max();
    }
    if (backing_file) backing.born = backing_file->born;
    if (backing_file && backing_file->file_system.kind == FileSystem::Kind::overlay) backing = as_layer_file(backing);
    return backing;
}

// From a file system on no block device, for a file of it: held in what its
// mount names as its source, where that is an image file or a block device,
// as a loop device is in its backing file.
void Walk::follow_mounted_from(Storage& storage, Chain chain, const FileSystem& file_system, Part within)
{
    const MountHolders holders = holders_of(file_system);
    if (posix::out_of_descriptors(holders.error) || holders.error == E2BIG || holders.too_many || holders.unseen) {
        return keep_unknown(storage, chain);
    }
    if (!holders.has_image && holders.devices == 0 && !holders.unnamed_image) {
        return follow_block(storage, chain, file_system.device, within, -1);
    }
    if (!add_link(chain, block_link(file_system.device, within))) return keep_chain(storage, chain);
    if (holders.devices > 0) return follow_block(storage, chain, holders.device[0], kWhole, -1);
    if (holders.unnamed_image) {
        // Its source may name an image, but none it leads to (a name relative
        // to where it was mounted, or squashfuse's word): it may be held in
        // any image file, which the run sees only where a lease shows the
        // file open elsewhere (a daemon or the kernel holds it).
        add_link(chain, Link{Link::Kind::unnamed_image, 0, 0, -1, -1, 0, kWhole});
        return keep_chain(storage, chain);
    }
    const Looked& image = holders.image;
    Link file = Walk::first_link(image.status, image.born);
    if (image.file_system.kind == FileSystem::Kind::overlay) file = as_layer_file(file);
    if (!add_link(chain, file)) return keep_chain(storage, chain);
    follow_file_system(storage, chain, image.file_system, 0);
}

// From a file system down, for a file of it (`within` its device, as one of
// its files, or anywhere in it): one of the files of its device; of each of
// an overlay's layers (the folders its mount names, followed on where they
// are themselves an overlay's, a few deep); of each of a btrfs file system's
// devices.
void Walk::follow_file_system(Storage& storage, const Chain& chain, const FileSystem& file_system, int nesting, Part within)
{
    if (file_system.kind == FileSystem::Kind::memory) return follow_block(storage, chain, file_system.device, within, -1);
    if (file_system.kind == FileSystem::Kind::plain) {
        BlockFolder folder;
        if (system_.block_folder(file_system.device, folder)) {
            return follow_block(storage, chain, file_system.device, within, -1);
        }
        return follow_mounted_from(storage, chain, file_system, within);
    }
    const MountHolders holders = holders_of(file_system);
    // Layers we cannot see all of: not in the mount table, named relative to
    // an unknown folder, or leading, renamed or removed or hidden since,
    // nowhere. Only the root of a container, whose layers are the host's,
    // names none that leads anywhere, and no name we have can lead to them
    // either.
    const bool partly_seen = (file_system.kind == FileSystem::Kind::overlay && !holders.listed) || holders.unseen ||
                             (holders.passed_over && (holders.found || !holders.at_root));
    if (posix::out_of_descriptors(holders.error) || holders.error == E2BIG || holders.too_many || partly_seen ||
        nesting == kOverlayDepth) {
        return keep_unknown(storage, chain);
    }
    if (holders.layers == 0 && holders.devices == 0) {
        // A btrfs file system is on some device: one we cannot find may be
        // anything. A container's root overlay is held in its own device alone.
        if (file_system.kind == FileSystem::Kind::btrfs) return keep_unknown(storage, chain);
        return follow_block(storage, chain, file_system.device, within, -1);
    }
    // A file whose data is in a layer that holds data only (metacopy) shows
    // nothing of that data's file, which has a name and a size of its own:
    // it may be any file of that layer's file system.
    for (std::size_t i = 0; i < holders.layers; ++i) {
        follow_file_system(storage, chain, holders.layer[i], nesting + 1, holders.data_only[i] ? kWhole : within);
    }
    for (std::size_t i = 0; i < holders.devices; ++i) follow_block(storage, chain, holders.device[i], within, -1);
}

Walk::View Walk::view_of(const char* name)
{
    View view;
    unsigned process = 0;
    int length = 0;
    if (name != nullptr && std::sscanf(name, "/proc/%u/root%n", &process, &length) == 1 && length > 0 &&
        (name[length] == '/' || name[length] == '\0')) {
        std::snprintf(view.table, sizeof view.table, "/proc/%u/mountinfo", process);
        std::snprintf(view.root, sizeof view.root, "/proc/%u/root", process);
    }
    return view;
}

// Whether a file of a mirror and a file of the folder it mirrors show one
// file: the same number, kind, size and times of change (a mirror passes
// them through; a file made to show another's number, on a file system
// mounted over the folder since, cannot show its time of change too).
bool Walk::shows_the_same(const struct stat& real, const struct stat& mirrored) noexcept
{
    return real.st_ino == mirrored.st_ino && (real.st_mode & S_IFMT) == (mirrored.st_mode & S_IFMT) &&
           real.st_size == mirrored.st_size && real.st_mtim.tv_sec == mirrored.st_mtim.tv_sec &&
           real.st_mtim.tv_nsec == mirrored.st_mtim.tv_nsec && real.st_ctim.tv_sec == mirrored.st_ctim.tv_sec &&
           real.st_ctim.tv_nsec == mirrored.st_ctim.tv_nsec;
}

// The file `name` names, as the mount table read names it: from the root of
// the process whose mount it is, where that is another's; else as it is.
std::optional<Looked> Walk::look_in_view(const char* name)
{
    if (view_.root[0] != '\0') {
        posix::FolderName from_root;
        if (std::snprintf(from_root, sizeof from_root, "%s%s", view_.root, name) < static_cast<int>(sizeof from_root)) {
            return system_.look_at(from_root);
        }
        return std::nullopt;
    }
    return system_.look_at(name);
}

// Whether the file system a mirror's folder's file is on may have been
// mounted over that folder after the mirror was (a decoy): a mount of a
// higher number on the folder or within it, or one that cannot be told.
bool Walk::mounted_over(const FileSystem& file_system, const MountHolders& mirror)
{
    if (file_system.mount == 0 || mirror.mounted.mount == 0) return true;
    if (file_system.mount < mirror.mounted.mount) return false;
    MountLine line;
    if (system_.mount_line(view_.table, file_system, line) != 0) return true;
    posix::FolderName within;
    return path_behind(line.mount_point, mirror.behind, "/", within, sizeof within);
}

// A file of a mirror is the file of the same name in the folder it mirrors,
// where that shows the same number: the mirror's file is held in that file,
// and in all that holds it. Where it shows another (a mirror that does not
// pass the numbers through, a name turned meanwhile), or none, it may be any
// file.
void Walk::follow_mirrored(Storage& storage, const Chain& chain, const MountHolders& mirror, int fd, const char* name,
                           int nesting)
{
    posix::FolderName path;
    posix::FolderName behind;
    // A name through another process's root is that process's path after
    // the root (its mount table's names are); any other, the path the system
    // gives the file.
    const std::size_t root = std::strlen(view_.root);
    const bool in_view = root > 0 && name != nullptr && std::strncmp(name, view_.root, root) == 0 && name[root] == '/';
    const bool found =
        nesting < kOverlayDepth &&
        (in_view ? std::snprintf(path, sizeof path, "%s", name + root) < static_cast<int>(sizeof path)
                 : system_.path_of(fd, name, path, sizeof path)) &&
        path_behind(path, mirror.mount_point, mirror.behind, behind, sizeof behind);
    const std::optional<Looked> real = found ? look_in_view(behind) : std::nullopt;
    // The mirror's file as its daemon shows it now, not as the kernel kept it from an earlier look.
    const std::optional<struct stat> mirrored = real ? system_.status_now(fd, name) : std::nullopt;
    if (!real || !mirrored || !shows_the_same(real->status, *mirrored)) return keep_unknown(storage, chain);
    if (mounted_over(real->file_system, mirror)) return keep_unknown(storage, chain);
    follow_file(storage, chain, *real, -1, behind, nesting + 1);
}

// From a file down: the file itself, whole; for an overlay's file the file
// of its layers that holds it; for a mirror's, the file it mirrors.
void Walk::follow_file(Storage& storage, Chain chain, const Looked& looked, int fd, const char* name, int nesting)
{
    const struct stat& status = looked.status;
    if (!add_link(chain, first_link(status, looked.born))) return keep_chain(storage, chain);
    if (looked.file_system.kind == FileSystem::Kind::overlay && S_ISREG(status.st_mode)) {
        // An overlay shows a file of its layers under a device of its own,
        // with the size of the file its data is in; with the inode number of
        // an upper or plain lower file (in the low bits, with xino), and for
        // a file copied up, the number of the file it was copied from but the
        // birth time of its copy. The number and the birth time stay while a
        // writer changes the file; the size alone links a file whose
        // attributes alone were copied up (metacopy) and which shows the
        // upper file's number. Which layer holds it is not shown: below this
        // link come the file systems of all of them.
        const off_t size = chain.links[chain.count - 1].smallest;
        Link layer{Link::Kind::layer_file, status.st_dev, status.st_ino, size, size, looked.born, kWhole};
        const MountHolders holders = holders_of(looked.file_system);
        layer.by_number = !holders.guesses;
        layer.overlay = holders.own_device;
        layer.linked = status.st_nlink > 1;
        add_link(chain, layer);
    }
    if (looked.file_system.kind == FileSystem::Kind::plain && !S_ISBLK(status.st_mode)) {
        if (BlockFolder folder; !system_.block_folder(looked.file_system.device, folder)) {
            const MountHolders holders = holders_of(looked.file_system);
            if (holders.mirror) return follow_mirrored(storage, chain, holders, fd, name, nesting);
            // A FUSE file system whose mount names nothing it is held in
            // (fuse-overlayfs, or one that may be mounted from an image) may
            // show the numbers of the files it passes through, as an overlay
            // does: a file of another device with that number is taken for the
            // file that holds it; for an image it does not name, any other file
            // that no lease showed alone (follow_mounted_from). fuse-overlayfs,
            // which copies a file up as an overlay does, is also taken for a
            // file of its size that no lease showed alone.
            if ((holders.unnamed_image || holders.unnamed_layers) && S_ISREG(status.st_mode)) {
                // Its size as the daemon shows it now: the kernel keeps a FUSE file's attributes.
                const std::optional<struct stat> now = holders.unnamed_layers ? system_.status_now(fd, name) : std::nullopt;
                const off_t size = !holders.unnamed_layers ? -1 : now ? now->st_size : status.st_size;
                Link passed{Link::Kind::layer_file, status.st_dev, status.st_ino, size, size, 0, kWhole};
                passed.by_number = true;
                passed.overlay = holders.own_device;
                if (!add_link(chain, passed)) return keep_chain(storage, chain);
            }
        }
    }
    follow_file_system(storage, chain, looked.file_system, 0);
}

Storage Walk::storage_of(const Looked& looked, int fd, const char* name) noexcept
{
    view_ = view_of(name);
    Storage storage;
    if (S_ISBLK(looked.status.st_mode)) {
        follow_block(storage, Chain{}, looked.status.st_rdev, kWhole, fd);
        return storage;
    }
    follow_file(storage, Chain{}, looked, fd, name, 0);
    return storage;
}

} // namespace converter::storage
