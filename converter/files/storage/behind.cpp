// The files behind a name of an overlay or of a FUSE mirror (behind.hpp).
#include "behind.hpp"

#include "overlay_options.hpp"

namespace converter::storage {
namespace {

// Adds the file behind `path`, a file of a mount at `mount_point` whose root
// folder shows the folder `shown`, where a regular file is there.
void add_behind(System& system, NamesBehind& found, const char* path, const char* mount_point, const char* shown)
{
    if (found.count == found.names.size()) return;
    char* const name = found.names[found.count];
    if (!path_behind(path, mount_point, shown, name, sizeof found.names[0])) return;
    if (const std::optional<Looked> file = system.look_at(name); file && S_ISREG(file->status.st_mode)) ++found.count;
}

} // namespace

NamesBehind names_behind(System& system, const char* name) noexcept
{
    NamesBehind found;
    const std::optional<Looked> looked = system.look_at(name);
    if (!looked || !S_ISREG(looked->status.st_mode)) return found;
    // Only an overlay, or a file system on no block device (a FUSE one), has files behind its names.
    const FileSystem& file_system = looked->file_system;
    if (BlockFolder folder; file_system.kind != FileSystem::Kind::overlay &&
                            (file_system.kind != FileSystem::Kind::plain || system.block_folder(file_system.device, folder))) {
        return found;
    }
    posix::FolderName path;
    if (!system.path_of(-1, name, path, sizeof path)) return found;
    MountLine line;
    if (system.mount_line("/proc/self/mountinfo", looked->file_system, line) != 0) return found;
    posix::FolderName shown;
    if (looked->file_system.kind == FileSystem::Kind::overlay && line.options != nullptr) {
        OverlayLayers layers(line.options);
        for (OverlayLayer layer; layers.next(layer);) {
            if (path_behind(line.root, "/", layer.name, shown, sizeof shown)) {
                add_behind(system, found, path, line.mount_point, shown);
            }
        }
    } else if (mirrored_folder(line, shown, sizeof shown)) {
        add_behind(system, found, path, line.mount_point, shown);
    }
    return found;
}

} // namespace converter::storage
