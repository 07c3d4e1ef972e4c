// Small steps of the POSIX file calls, each written once: a call made again
// after EINTR, a small file of /proc or /sys read whole, a device number read
// from its text, a path joined from its parts, the folder of a name, and the
// opening of an output by its name or the making of a new one in the very
// folder that was looked at.
#pragma once

#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

namespace converter::posix {

// Makes `call`, a system call that fails with -1 and errno, again while a
// signal interrupts it (EINTR): its first other result, errno as that call
// left it.
template <class Call>
auto retry_interrupted(Call call) noexcept -> decltype(call())
{
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

// open(2) and openat(2), again while interrupted. A descriptor, or -1 with errno set.
int open_file(const char* name, int flags, mode_t mode = 0) noexcept;
int open_file_at(int folder, const char* name, int flags, mode_t mode = 0) noexcept;

// Opens a file that another program may hold with a lease, without waiting
// for it to let go (O_NONBLOCK): a lease held answers at once, and that is
// EBUSY, a file held. The descriptor blocks as usual after. A FIFO is opened
// again, to wait for its other end as any FIFO opened for reading does, and
// one to write with no reader yet (ENXIO) is waited for as well. A
// descriptor, or -1 with errno set.
int open_unwaiting(const char* name, int flags) noexcept;

// Whether two stats are of one file: the same device and inode numbers.
bool same_numbers(const struct stat& a, const struct stat& b) noexcept;

// An error that says no descriptor was left (EMFILE, ENFILE): the file itself
// may be fine, and a run with descriptors to spare would have seen it.
bool out_of_descriptors(int error) noexcept;

// Reads a small file (of /proc or /sys) whole into `text`, which then ends in
// '\0' after what was read: its length, or -1 with errno set and `text` ""
// (the file cannot be opened, or read; E2BIG where it leaves no room for the
// '\0'). Takes one descriptor for the time of the call.
ssize_t read_small_file(const char* name, std::span<char> text) noexcept;

// A device number written as "major:minor" (decimal digits, each number of
// 32 bits), at the start of `text`.
bool device_number_of(const char* text, dev_t& device) noexcept;

// Writes `parts` one after another into `room`, ended in '\0': false, with
// `room` holding "", where they do not fit.
bool joined(std::span<char> room, std::initializer_list<std::string_view> parts) noexcept;

// The folder a file named `name` is in, by a name ("." or "/" where `name`
// has no folder of its own, else a copy in `room`; nullptr when too long for
// it), and the file's own name in it.
using FolderName = char[4096];
struct Placed {
    const char* folder;
    const char* file;
};
Placed place_of(const char* name, FolderName& room) noexcept;

// Whether any open file other than the one on `fd` holds its file
// (`Openers::any`), or holds it for writing (`Openers::writers`), as the
// kernel shows by granting a lease on it, released at once: a write lease
// while no other open file holds the file at all, a read lease while none
// holds it for writing. Leases need a regular file of the caller's own (or
// root in the first user namespace), and a file system that grants them;
// elsewhere the kernel cannot be asked. A lease broken while held signals the
// process (SIGIO), which a run ignores.
enum class OtherOpeners : unsigned char { none, some, unknown };
enum class Openers : unsigned char { any, writers };
OtherOpeners other_openers(int fd, Openers openers) noexcept;

// Removes the file named `name` if it is still the very file open on `fd`
// (by device and inode numbers, looked at in the folder it is in just
// before): a file the run made by its name and then refused. The look and the
// removal are two calls: a file renamed over the name between them would be
// removed instead, which is why a new output is made without a name first
// wherever the system can (make_unnamed).
void remove_if_still(const char* name, int fd) noexcept;

// Makes a new output without a name yet (O_TMPFILE), in the folder of `name`,
// which looked as `looked_at` when the name named nothing; `folder` is left
// open on that very folder, for name_unnamed. Nothing but the run can open
// the file meanwhile, and a run that refuses it leaves nothing behind. -1 with
// errno set: EBUSY where the folder is not the one looked at; else where the
// system makes no such file there (an older kernel or a file system without
// them), or no descriptor is left, and the output is then made by its name.
int make_unnamed(const char* name, const struct stat& looked_at, int& folder) noexcept;

// Gives the file make_unnamed made, open on `fd`, its name in `folder`
// (linkat, which never replaces a name), and closes `folder`: 0, EEXIST where
// the name was taken meanwhile, or another errno value.
int name_unnamed(int fd, int& folder, const char* name) noexcept;

// How an output's name is opened, by what it showed when looked at.
enum class Opening : unsigned char { existing, device, new_file };

// Opens an existing output by its name for writing, never cut here. A block
// device is opened for exclusive use (O_EXCL), as share mode 0 asks: a device
// the system uses (mounted, or held by another driver) is refused.
int open_by_name(const char* name, Opening opening) noexcept;

// Makes a new output, named `name`, whose folder looked as `looked_at` when
// the name named nothing: in that very folder, opened first and compared
// with what was looked at, so that a folder swapped for another meanwhile
// (a link turned to a folder of the image being read) is never written in;
// and only if nothing has taken the name since (O_CREAT with O_EXCL follows
// no link): a symbolic link put there meanwhile, or one that was there and
// led nowhere, would have the file made wherever it leads, in a place never
// looked at. What is there by then is opened as it is, and looked at after.
// Without a descriptor to spare for the folder or for the file beside it
// (`ulimit -n 5`), from the working folder moved into it.
int make_new(const char* name, const struct stat& looked_at, bool& made) noexcept;

// Takes the exclusive lock of `fd`'s open file without waiting (flock): 0,
// or an errno value where another holds it (a refusal).
int lock_exclusive(int fd) noexcept;

// Cuts an output to `length`, unless it is no longer than that already
// (cutting would change nothing, and on some file systems it makes closing the
// file wait for its data to be written out): 0 or an errno value.
int cut(int fd, const struct stat& status, off_t length) noexcept;

// Whether standard input, output or error is open on the file `status`
// shows: the caller's own open files, which the kernel's leases count as any
// other program's. A descriptor the process was given beyond those three
// (a shell's `3<in`) is taken for another holder, as any other open file is.
bool open_on_a_standard_descriptor(const struct stat& status) noexcept;

} // namespace converter::posix
