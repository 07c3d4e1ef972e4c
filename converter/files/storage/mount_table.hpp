// The mount table (/proc/self/mountinfo): one line a mount, its fields apart
// and its escapes undone; the reader that finds one mount's line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <sys/types.h>

namespace converter::storage {

// One line of the table, split where it stands: each text ends in '\0'.
struct MountLine {
    std::uint64_t mount = 0; // the mount's number, as statx shows it
    dev_t device = 0;        // the device number its files show
    const char* root = "";        // the folder of the file system mounted there
    const char* mount_point = ""; // where, as this process sees it
    const char* kind = "";        // the file system's type ("overlay", "btrfs", "fuse.sshfs")
    const char* source = "";      // what it was mounted from, as the mounter named it
    char* options = nullptr;      // the file system's own options, its escapes left in
};

// Undoes the mount table's escapes of a few characters (a space is "\040"), in place.
void unescape_mount_text(char* text) noexcept;

// Splits a line of the table (its line end cut off) in place, the escapes of
// its names and source undone; false for a line that does not have the fields.
bool parse_mount_line(char* line, MountLine& parsed) noexcept;

// Finds the line of the mount numbered `mount`, or of the device `device`
// where `mount` is 0, in the table `table`, read a part at a time into
// `room`. 0 with `found` set (its texts in `room`); ENOENT where it is not
// there; E2BIG where it is not there and a line longer than `room` was
// passed over; or the errno value of a table that cannot be read (EMFILE: no
// descriptor left). One descriptor for the time of the call.
int find_mount_line(const char* table, std::uint64_t mount, dev_t device, std::span<char> room, MountLine& found) noexcept;

// Where the file at `path` (from the root folder) of a mount at `mount_point`
// is in `behind`, the folder that mount shows (a mirror's folder, an
// overlay's layer): `behind` and what follows the mount point in `path`, in
// `joined` (of `size` bytes). False where `path` is not under `mount_point`,
// or the result is too long.
bool path_behind(const char* path, const char* mount_point, const char* behind, char* joined, std::size_t size) noexcept;

// Whether a mount is of a FUSE file system ("fuse", "fuse.bindfs"), not
// fuseblk, which is mounted from a block device as any other.
bool is_fuse(const MountLine& line) noexcept;

// The folder a FUSE file system mounted from a folder mirrors (bindfs), as
// its line names it: its source, a name in full, and the folder of it that
// the mount shows (its root); false for any other mount. Whether that names
// a folder is for the caller to look at.
bool mirrored_folder(const MountLine& line, char* folder, std::size_t size) noexcept;

} // namespace converter::storage
