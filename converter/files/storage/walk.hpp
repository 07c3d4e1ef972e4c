// Following what holds a file, link by link (chain.hpp), through what the
// system's readers show (system.hpp): a partition to its disk, a loop device
// to its backing file or device, a file to its file system, an overlay to
// its layers' file systems, a btrfs file system to its devices. The only
// place that follows links, and the only one that recurses.
#pragma once

#include "../posix_calls.hpp"
#include "chain.hpp"
#include "system.hpp"

#include <array>
#include <cstddef>

namespace converter::storage {

// What a mount's files are stored in beyond the device number they show, as
// the mount table names it: each of an overlay's layers (a file system), each
// of a btrfs file system's devices, the file or block device another file
// system on no block device was mounted from.
struct MountHolders {
    static constexpr std::size_t kMost = 8;
    FileSystem mounted;
    int error = 0; // where the mount table or /sys could not be read
    bool too_many = false;
    bool unseen = false;      // a layer named relative to a folder we cannot know; a FUSE source that leads nowhere
    bool passed_over = false; // a layer whose name leads to no folder (now)
    bool found = false;       // a layer whose name leads to a folder
    bool listed = false;      // its line of the mount table was found
    dev_t own_device = 0;     // the device number that line gives: the file system's own
    bool at_root = false;     // mounted on the root folder this process sees (a container's own)
    std::size_t layers = 0;
    std::array<FileSystem, kMost> layer{};
    std::array<bool, kMost> data_only{}; // a layer that holds only the data of files of the layers above
    std::size_t devices = 0;
    std::array<dev_t, kMost> device{};
    // An overlay whose files may show no number of the file that holds their
    // data: with metacopy, or a layer that holds data only.
    bool guesses = false;
    bool has_image = false; // mounted from a regular file, `image`
    Looked image{};
    // Mounted from what its source may name but does not lead to: a name
    // relative to where it was mounted, or a word (as squashfuse gives), not
    // another machine's (host:path) nor a name in full.
    bool unnamed_image = false;
    // A FUSE overlay of folders that its mount does not name (fuse-overlayfs,
    // by its kind): never mounted from an image.
    bool unnamed_layers = false;
    // A FUSE file system mounted from a folder: a mirror of it (bindfs),
    // whose files are that folder's under the same names. `behind` is the
    // folder its root shows (the source, and the folder of it the mount
    // shows), `mount_point` where it is seen.
    bool mirror = false;
    posix::FolderName behind{};
    posix::FolderName mount_point{};
};

class Walk {
public:
    // An overlay whose layers are overlays this deep stands for anything.
    static constexpr int kOverlayDepth = 4;

    explicit Walk(System& system) noexcept : system_(system) {}

    // The whole storage of a file that looks as `looked`, open on `fd` or -1,
    // reached by the name `name` where known: one that leads through another
    // process's root folder (/proc/PID/root/...) is in that process's mount
    // namespace, whose mounts its own mount table describes, with names of
    // layers that lead from that root.
    Storage storage_of(const Looked& looked, int fd, const char* name = nullptr) noexcept;

    // The first link of a file's chain: the file itself, whole.
    static Link first_link(const struct stat& status, std::int64_t born) noexcept;

    // The readers it follows the links with.
    System& system() noexcept { return system_; }

private:
    void follow_file(Storage& storage, Chain chain, const Looked& looked, int fd, const char* name, int nesting);
    void follow_mirrored(Storage& storage, const Chain& chain, const MountHolders& mirror, int fd, const char* name,
                         int nesting);
    void follow_block(Storage& storage, Chain chain, dev_t device, Part part, int fd);
    bool partition_in_disk(const char* folder, dev_t& device, Part& part);
    std::optional<Looked> loop_backing_file(const char* folder, const LoopStatus& loop);
    Link backing_link(const char* folder, const LoopStatus& loop, Part part, const std::optional<Looked>& backing_file);
    void follow_file_system(Storage& storage, const Chain& chain, const FileSystem& file_system, int nesting,
                            Part within = kOneFile);
    void follow_mounted_from(Storage& storage, Chain chain, const FileSystem& file_system, Part within);
    MountHolders holders_of(const FileSystem& mounted);
    void read_holders(MountHolders& holders);
    void add_layer(MountHolders& holders, const char* name, bool data_only);
    void read_mirror(MountHolders& holders, const MountLine& line);
    std::optional<Looked> folder_in_view(const char* name);
    std::optional<Looked> look_in_view(const char* name);
    bool mounted_over(const FileSystem& file_system, const MountHolders& mirror);
    static bool shows_the_same(const struct stat& real, const struct stat& mirrored) noexcept;

    // The mount table a walk reads, and the root folder the names in it lead from.
    struct View {
        char table[48] = "/proc/self/mountinfo";
        char root[40] = "";
    };
    static View view_of(const char* name);

    System& system_;
    View view_;
    // What is read of a mount is read once, for as many mounts as there is
    // room for: it does not change while mounted, and a run with few
    // descriptors left later still finds it.
    std::array<MountHolders, 8> known_{};
    std::size_t known_count_ = 0;
};

} // namespace converter::storage
