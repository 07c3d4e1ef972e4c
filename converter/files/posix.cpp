// The file interface on POSIX systems: CreateFileA, ReadFile, WriteFile,
// CloseHandle and GetLastError over descriptors, with the meaning the
// programs rely on on Windows.
#include "api.hpp"
#include "posix_calls.hpp"
#include "storage/behind.hpp"
#include "storage/identity.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace converter::system_calls {
namespace {

using posix::FolderName;
using posix::open_by_name;
using posix::open_file;
using posix::Opening;
using storage::FileIdentity;

DWORD last_error = 0;

// A file this process holds with share mode 0: none of them is opened again.
struct Held {
    int fd = -1;      // the handle's descriptor, -1 for a free entry
    int lock_fd = -1; // a descriptor of an open file of its own that carries the hold, when not fd
    bool standard_output = false; // written through a descriptor of standard output
    bool flush = false;           // an output on a block device: its data is written out before it is closed
    bool standard = false;        // a regular file open on standard input, output or error, which no lease can ask
    FileIdentity identity{};
};
std::array<Held, 8> held_files;

int descriptor_of(HANDLE handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }
// NOLINTNEXTLINE(performance-no-int-to-ptr): a descriptor in a handle, never dereferenced
HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }

template <class Result>
Result fail(int error, Result result)
{
    last_error = static_cast<DWORD>(error);
    return result;
}

void close_if_open(int fd)
{
    if (fd >= 0) ::close(fd);
}

// The names of descriptor 1 itself.
bool names_standard_output(std::string_view name)
{
    return name == "/dev/stdout" || name == "/dev/fd/1" || name == "/proc/self/fd/1";
}

// Whether descriptor 1 can write.
bool standard_output_writable()
{
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// Holds standard output's file for this run. The hold is taken on an open
// file of the run's own (`by_name`, the output opened by its name, or else
// standard output opened again for reading), since a lock on standard
// output's open file would be shared by every process that shares it and
// would outlive the run. Where the file cannot be opened again (no read
// permission, no /proc), the record lock below is the only hold. The record
// lock belongs to this process: it stops a second run that shares the same
// standard output, and ends with the first close of the file. Sets `lock_fd`
// to the descriptor to close at the end.
int hold_standard_output(int by_name, int& lock_fd)
{
    lock_fd = by_name;
    if (lock_fd < 0) lock_fd = posix::open_unwaiting("/proc/self/fd/1", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (lock_fd < 0 && errno == EBUSY) return EBUSY;
    if (lock_fd >= 0) {
        if (const int error = posix::lock_exclusive(lock_fd)) return error;
    }
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    while (::fcntl(STDOUT_FILENO, F_SETLK, &whole) != 0) {
        if (errno == EACCES || errno == EAGAIN) return EBUSY;
        if (errno != EINTR) break; // a file system without record locks: the hold above is all
    }
    return 0;
}

// EBUSY when a file is one this run holds already, under any name: as that
// file was when it was opened, as it is now, or at any size in between (it
// may grow, and `identity` was taken in between). `guesses`: whether a file
// of an overlay's layer may be found by when it was made or its size (not
// before a file is opened: a look changes nothing).
int check_not_held(const FileIdentity& identity, bool guesses = true)
{
    for (const Held& held : held_files) {
        if (held.fd < 0) continue;
        const std::optional<FileIdentity> now = storage::identity_now(held.identity, held.fd);
        if (storage::same_file_as_held(identity, held.identity, now ? *now : held.identity, guesses)) return EBUSY;
    }
    return 0;
}

// Share mode 0 for a regular file opened (`opened.fd`): EBUSY while another
// open file holds it (another program's, a loop device's, a FUSE daemon's,
// the kernel's for a file system mounted from it, an overlay's for a file of
// it this run or another has open). The file is marked as asked, and alone
// where the kernel shows no other open file; where it cannot be asked (a file
// of standard input, output or error is the caller's), the chains alone
// decide.
int check_alone(Held& opened)
{
    if (!S_ISREG(opened.identity.status.st_mode)) return 0;
    opened.standard = posix::open_on_a_standard_descriptor(opened.identity.status);
    const posix::OtherOpeners others =
        opened.standard ? posix::OtherOpeners::unknown : posix::other_openers(opened.fd, false);
    if (others == posix::OtherOpeners::some) return EBUSY;
    storage::mark_asked(opened.identity, others == posix::OtherOpeners::none);
    return 0;
}

// Share mode 0 under an output's other names: EBUSY where another open file
// holds a file behind its name (an overlay's upper or lower file, a mirror's
// folder's file), which a lease on the name itself does not show. Asked
// before the output is opened, since opening it opens them.
int check_behind_alone(const char* name)
{
    const storage::NamesBehind behind = storage::names_behind(storage::this_system(), name);
    for (std::size_t i = 0; i < behind.count; ++i) {
        const int fd = open_file(behind.names[i], O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0 && errno == EWOULDBLOCK) return EBUSY;
        if (fd < 0) continue;
        struct stat status{};
        const bool held = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                          posix::other_openers(fd, false) == posix::OtherOpeners::some;
        ::close(fd);
        if (held) return EBUSY;
    }
    return 0;
}

// EBUSY where a regular file this run holds is open for writing elsewhere
// now that the output is open: an overlay's or a FUSE mirror's file opened
// for writing opens the file that holds it.
int check_held_files_unwritten()
{
    for (const Held& held : held_files) {
        if (held.fd < 0 || !S_ISREG(held.identity.status.st_mode) || held.standard_output || held.standard) continue;
        if (posix::other_openers(held.fd, true) == posix::OtherOpeners::some) return EBUSY;
    }
    return 0;
}

// Regular files and block devices are held with a lock on their open file.
// Character devices, pipes and FIFOs are shared by nature: never held.
int hold(int fd, const struct stat& status)
{
    return S_ISREG(status.st_mode) || S_ISBLK(status.st_mode) ? posix::lock_exclusive(fd) : 0;
}

// What an output named `name` would write, looked at without opening it: the
// regular file or block device it names, or where it names nothing yet (not
// even a symbolic link), the folder a new file would be made in (its file
// system, and what holds that); or nothing.
std::optional<FileIdentity> output_as_named(const char* name)
{
    const char* looked_at = name;
    // Outlives the branch below: `looked_at` may point into it.
    // cppcheck-suppress variableScope
    FolderName room;
    if (struct stat named{}; ::stat(name, &named) != 0) {
        // A symbolic link to nothing is not made through: no new file.
        if (errno != ENOENT || ::lstat(name, &named) == 0) return std::nullopt;
        // A new file is made in the folder's file system.
        looked_at = posix::place_of(name, room).folder;
        if (looked_at == nullptr) return std::nullopt;
    }
    std::optional<FileIdentity> identity = storage::identity_at(looked_at);
    if (!identity) return std::nullopt;
    const mode_t type = identity->status.st_mode;
    if (looked_at == name ? !S_ISREG(type) && !S_ISBLK(type) : !S_ISDIR(type)) return std::nullopt;
    return identity;
}

// A new file made for an output, if one was.
struct NewOutput {
    enum class Kind : std::uint8_t {
        none,
        unnamed, // made without a name (make_unnamed), given its name once every check has passed
        named,   // made by its name (make_new), removed again if refused
    };
    Kind kind = Kind::none;
    int folder = -1;       // for an unnamed one, its folder, until it is named
    int naming_error = 0;  // for an unnamed one, why it could not be named
};

// Opens an output, cut only once every check has passed. An output that is
// standard output itself, when that can write, is written through a
// descriptor of standard output (`fd`): named /dev/stdout, /dev/fd/1 or
// /proc/self/fd/1 whatever it is, which then need not be opened again (a file
// that only appends, another user's file, a pipe of another user's, a socket,
// a terminal); named otherwise when it is standard output's file or block
// device. Then the value texts and the console message after them share one
// position, and a file is cut at that position unless it appends: the shell
// has cut it for `>`, and what a script wrote before the run stays. Any other
// output is cut to zero. `made`: a new file made for it, if one was. 0 or an
// errno value.
int open_output_file(const char* name, Held& opened, NewOutput& made, bool unnamed_first)
{
    const std::optional<FileIdentity> standard_output =
        standard_output_writable() ? storage::identity_of(STDOUT_FILENO) : std::nullopt;
    int by_name = -1;
    if (standard_output && names_standard_output(name)) {
        opened.standard_output = true;
        opened.identity = *standard_output;
    } else {
        // A file of an overlay's lower layer is copied up when it is opened for
        // writing, and a new file is made in its folder's file system: one
        // this run holds already, or that holds the input (an image mounted),
        // is refused before that. What the name shows now is also what a
        // block device is opened as, and the chain of what holds the file,
        // found while a descriptor is still free.
        const std::optional<FileIdentity> named = output_as_named(name);
        if (named) {
            if (const int error = check_not_held(*named, false)) return error;
        }
        if (named && S_ISREG(named->status.st_mode)) {
            if (const int error = check_behind_alone(name)) return error;
        }
        const bool opened_exclusive = named && S_ISBLK(named->status.st_mode);
        const Opening opening = opened_exclusive                        ? Opening::device
                                : named && S_ISDIR(named->status.st_mode) ? Opening::new_file
                                                                          : Opening::existing;
        // Never O_TRUNC: an existing file is cut only once the open is known to
        // succeed. A new file is made without a name where the system can, so
        // that one refused leaves nothing; else by its name.
        if (opening == Opening::new_file) {
            by_name = unnamed_first ? posix::make_unnamed(name, named->status, made.folder) : -1;
            if (by_name >= 0) {
                made.kind = NewOutput::Kind::unnamed;
            } else if (!unnamed_first || errno != EBUSY) {
                bool made_by_name = false;
                by_name = posix::make_new(name, named->status, made_by_name);
                if (made_by_name) made.kind = NewOutput::Kind::named;
            }
        } else {
            by_name = open_by_name(name, opening);
        }
        if (by_name < 0) return errno;
        opened.fd = by_name;
        std::optional<FileIdentity> identity = storage::identity_of(by_name, named ? &*named : nullptr, name);
        if (!identity) return errno;
        if (made.kind != NewOutput::Kind::none) storage::mark_new(*identity);
        if (S_ISBLK(identity->status.st_mode) && !opened_exclusive) {
            // The name became a block device after it was looked at: open it again, for exclusive use.
            ::close(by_name);
            opened.fd = -1;
            by_name = open_by_name(name, Opening::device);
            if (by_name < 0) return errno;
            opened.fd = by_name;
            identity = storage::identity_of(by_name, named ? &*named : nullptr, name);
            if (!identity) return errno;
        }
        opened.identity = *identity;
        const struct stat& status = opened.identity.status;
        if (standard_output && (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))) {
            opened.standard_output = storage::same_inode(opened.identity, *standard_output);
            // Another name of standard output's file, written apart from it, would write over it.
            if (!opened.standard_output && storage::same_file(opened.identity, *standard_output)) return EBUSY;
        }
    }
    const struct stat& status = opened.identity.status;
    if (S_ISDIR(status.st_mode)) return EISDIR;
    opened.flush = S_ISBLK(status.st_mode);
    if (!opened.standard_output) {
        if (const int error = check_alone(opened)) return error;
    }
    if (!S_ISCHR(status.st_mode)) {
        if (const int error = check_not_held(opened.identity)) return error;
    }
    if (const int error = check_held_files_unwritten()) return error;
    if (!opened.standard_output) {
        if (const int error = hold(by_name, status)) return error;
        // Every check has passed: a new file made without a name gets it now
        // (and, being empty, has nothing to cut).
        if (made.kind == NewOutput::Kind::unnamed) return made.naming_error = posix::name_unnamed(by_name, made.folder, name);
        return S_ISREG(status.st_mode) ? posix::cut(by_name, status, 0) : 0;
    }

    const int own = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return errno;
    opened.fd = own;
    if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) {
        close_if_open(by_name);
        return 0;
    }
    if (const int error = hold_standard_output(by_name, opened.lock_fd)) return error;
    if (!S_ISREG(status.st_mode) || (::fcntl(own, F_GETFL) & O_APPEND) != 0) return 0;
    const off_t position = ::lseek(own, 0, SEEK_CUR);
    if (position < 0) return errno;
    return posix::cut(own, status, position);
}

// Opens an output (open_output_file). A new file made for it without a name
// and then refused is gone with its descriptor. Where it could not be named
// (its name taken while it was checked; an overlay, whose unnamed files are
// its upper layer's, which no name of the overlay can be linked to: EXDEV),
// the output is opened again from the start, a new file made by its name, and
// what is under the name by then opened as it is and looked at. One made by
// its name and then refused is removed, that very file.
int open_output(const char* name, Held& opened)
{
    NewOutput made;
    int error = open_output_file(name, opened, made, true);
    if (made.naming_error != 0) {
        close_if_open(opened.fd);
        close_if_open(opened.lock_fd);
        close_if_open(made.folder);
        opened = Held{};
        made = NewOutput{};
        error = open_output_file(name, opened, made, false);
    }
    close_if_open(made.folder);
    if (error != 0 && made.kind == NewOutput::Kind::named && opened.fd >= 0) posix::remove_if_still(name, opened.fd);
    return error;
}

// Opens an input, held unless it is a device of characters, a pipe or a
// FIFO, and refused while another open file holds it. 0 or an errno value.
int open_input(const char* name, Held& opened)
{
    opened.fd = posix::open_unwaiting(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (opened.fd < 0) return errno;
    const std::optional<FileIdentity> identity = storage::identity_of(opened.fd, nullptr, name);
    if (!identity) return errno;
    opened.identity = *identity;
    const struct stat& status = opened.identity.status;
    if (S_ISDIR(status.st_mode)) return EISDIR;
    if (S_ISCHR(status.st_mode)) return 0;
    if (const int error = check_alone(opened)) return error;
    if (const int error = check_not_held(opened.identity)) return error;
    return hold(opened.fd, status);
}

#ifdef __GLIBC__
// The console: standard output through WriteFile.
ssize_t write_console(void* /*cookie*/, const char* text, std::size_t size)
{
    DWORD written = 0;
    const BOOL done = WriteFile(handle_of(STDOUT_FILENO), text, static_cast<DWORD>(size), &written, nullptr);
    return done ? static_cast<ssize_t>(written) : -1;
}
#endif

} // namespace

std::FILE* start_run() noexcept
{
    // A closed standard descriptor would be given to the first file the run
    // opens, and that file taken for standard input, output or error: each
    // closed one is opened on /dev/null first.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null = ::open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY);
            if (null >= 0 && null != fd) ::close(null);
        }
    }
    // A pipe to the console made non-blocking by another process that shares
    // its open file would drop what it cannot take at once. A pipe has no
    // position to share: it is opened anew, blocking, for this process alone
    // (if it still has a reader; without one every write fails anyway).
    const int console_flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    struct stat console{};
    if (console_flags >= 0 && (console_flags & O_NONBLOCK) != 0 && ::fstat(STDOUT_FILENO, &console) == 0 &&
        S_ISFIFO(console.st_mode)) {
        const int blocking = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (blocking >= 0 && ::fcntl(blocking, F_SETFL, 0) == 0) ::dup2(blocking, STDOUT_FILENO);
        close_if_open(blocking);
    }
    // A write to a pipe whose reader has gone, or past the file-size limit,
    // fails with an error code instead of ending the process: on every path,
    // the console's messages and the usage text included.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // A lease taken to see who else holds a file (check_alone) and broken
    // by another opener in the moment it is held signals SIGIO, which would
    // end the process.
    std::signal(SIGIO, SIG_IGN);
#ifdef __GLIBC__
    // The messages wait for a full pipe as the value texts do; the stream is
    // flushed when the process ends, as standard output is.
    if (std::FILE* const stream = ::fopencookie(nullptr, "w", {nullptr, write_console, nullptr, nullptr})) {
        return stream;
    }
#endif
    return stdout;
}

HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   SECURITY_ATTRIBUTES* /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/) noexcept
{
    const bool reading = dwDesiredAccess == GENERIC_READ && dwCreationDisposition == OPEN_EXISTING;
    const bool writing = dwDesiredAccess == GENERIC_WRITE && dwCreationDisposition == CREATE_ALWAYS;
    if ((!reading && !writing) || dwShareMode != 0) return fail(EINVAL, INVALID_HANDLE_VALUE);
    const auto free_slot = std::find_if(held_files.begin(), held_files.end(), [](const Held& h) { return h.fd < 0; });
    if (free_slot == held_files.end()) return fail(EMFILE, INVALID_HANDLE_VALUE);

    Held opened;
    if (const int error = writing ? open_output(lpFileName, opened) : open_input(lpFileName, opened)) {
        close_if_open(opened.fd);
        close_if_open(opened.lock_fd);
        return fail(error, INVALID_HANDLE_VALUE);
    }
    if ((dwFlagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) != 0 && S_ISREG(opened.identity.status.st_mode)) {
        ::posix_fadvise(opened.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    *free_slot = opened;
    return handle_of(opened.fd);
}

BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              OVERLAPPED* /*lpOverlapped*/) noexcept
{
    *lpNumberOfBytesRead = 0;
    for (;;) {
        const ssize_t n = ::read(descriptor_of(hFile), lpBuffer, nNumberOfBytesToRead);
        if (n >= 0) {
            *lpNumberOfBytesRead = static_cast<DWORD>(n);
            return TRUE;
        }
        if (errno != EINTR) return fail(errno, FALSE);
    }
}

BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               OVERLAPPED* /*lpOverlapped*/) noexcept
{
    const char* const start = static_cast<const char*>(lpBuffer);
    const char* rest = start;
    std::size_t size = nNumberOfBytesToWrite;
    int error = 0;
    while (size > 0) {
        const ssize_t n = ::write(descriptor_of(hFile), rest, size);
        if (n < 0 && errno == EINTR) continue;
        // An output another process made non-blocking: wait until it takes more.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{descriptor_of(hFile), POLLOUT, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        if (n < 0) {
            error = errno;
            break;
        }
        // A file that takes nothing and reports nothing would take nothing
        // forever: treat it as full.
        if (n == 0) {
            error = ENOSPC;
            break;
        }
        rest += n;
        size -= static_cast<std::size_t>(n);
    }
    *lpNumberOfBytesWritten = static_cast<DWORD>(rest - start);
    return error ? fail(error, FALSE) : TRUE;
}

BOOL CloseHandle(HANDLE hObject) noexcept
{
    const int fd = descriptor_of(hObject);
    int error = 0;
    for (Held& held : held_files) {
        if (held.fd != fd) continue;
        // A block device keeps what was written in memory and writes it out
        // at its last close, whose failure no one sees: written out now, a
        // loss (an image on a full file system, a failing disk) is reported.
        if (held.flush) {
            int synced;
            do {
                synced = ::fdatasync(fd);
            } while (synced != 0 && errno == EINTR);
            if (synced != 0) error = errno;
        }
        // Standard output's file stays held until the process ends, after the
        // console message that follows the value texts into it.
        if (!held.standard_output) close_if_open(held.lock_fd);
        held = Held{};
    }
    // An interrupted close has closed the descriptor all the same (Linux).
    if (::close(fd) != 0 && errno != EINTR && error == 0) error = errno;
    return error ? fail(error, FALSE) : TRUE;
}

DWORD GetLastError() noexcept { return last_error; }

} // namespace converter::system_calls
