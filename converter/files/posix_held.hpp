// The files a run holds on POSIX systems, and share mode 0 as the kernel and
// the chains of what holds each file show it: a file is refused while another
// open file holds it (leases), while this run holds it already under any name
// (the chains, storage/identity.hpp), and an output while another open file
// holds a file behind its name.
#pragma once

#include "storage/identity.hpp"

#include <array>

namespace converter::system_calls {

// A file this process holds with share mode 0: none of them is opened again.
struct Held {
    int fd = -1;      // the handle's descriptor, -1 for a free entry
    int lock_fd = -1; // a descriptor of an open file of its own that carries the hold, when not fd
    bool standard_output = false; // written through a descriptor of standard output
    bool standard = false;        // a regular file open on standard input, output or error, which no lease can ask
    bool flush = false;           // an output on a block device: its data is written out before it is closed
    storage::FileIdentity identity{};
};

// The files this run holds, by their handles.
std::array<Held, 8>& held_files() noexcept;

// The walk of this run, over the readers of the system it runs on: what it
// reads of a mount is read once a run.
storage::Walk& run_walk() noexcept;

// EBUSY when a file is one this run holds already, under any name: as that
// file was when it was opened, as it is now, or at any size in between (it
// may grow, and `identity` was taken in between).
int check_not_held(const storage::FileIdentity& identity, storage::Look look = storage::Look::opened) noexcept;

// Share mode 0 for a regular file opened (`opened.fd`): EBUSY while another
// open file holds it (another program's, a loop device's, a FUSE daemon's,
// the kernel's for a file system mounted from it, an overlay's for a file of
// it this run or another has open). What the kernel showed is kept in what
// the run saw of the file; where it cannot be asked (a file of standard
// input, output or error is the caller's), the chains alone decide.
int check_alone(Held& opened) noexcept;

// Share mode 0 under a file's other names: EBUSY where another open file
// holds a file behind its name (an overlay's upper or lower file, a mirror's
// folder's file), which a lease on the name itself does not show. Asked
// before the file is opened, since opening it opens them.
int check_behind_alone(const char* name) noexcept;

// EBUSY where a regular file this run holds is open for writing elsewhere
// now that the output is open: an overlay's or a FUSE mirror's file opened
// for writing opens the file that holds it.
int check_held_files_unwritten() noexcept;

// Holds a regular file or block device with a lock on its open file.
// Character devices, pipes and FIFOs are shared by nature: never held.
int hold(int fd, const struct stat& status) noexcept;

} // namespace converter::system_calls
