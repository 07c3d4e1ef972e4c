// The file interface on POSIX systems: CreateFileA, ReadFile, WriteFile,
// CloseHandle and GetLastError over descriptors, with the meaning the
// programs rely on on Windows.
#include "api.hpp"
#include "posix_calls.hpp"
#include "posix_held.hpp"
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
    if (posix::retry_interrupted([&whole] { return ::fcntl(STDOUT_FILENO, F_SETLK, &whole); }) != 0) {
        // Else a file system without record locks: the hold above is all.
        if (errno == EACCES || errno == EAGAIN) return EBUSY;
    }
    return 0;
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
    std::optional<FileIdentity> identity = storage::identity_at(run_walk(), looked_at);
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

// How a new output is made first: without a name where the system can, so
// that one refused leaves nothing behind, or by its name.
enum class NewFile : std::uint8_t { unnamed_first, by_name };

// Looks at an output's name before anything is opened: one this run holds
// already, or that holds the input (an image mounted), is refused before a
// file of an overlay's lower layer is copied up by an open for writing, or a
// new file is made in its folder's file system; so is one another program
// holds under another name. 0 or an errno value.
int look_at_the_name(const char* name, const std::optional<FileIdentity>& named)
{
    if (!named) return 0;
    if (const int error = check_not_held(*named, storage::Look::before_opening)) return error;
    return S_ISREG(named->status.st_mode) ? check_behind_alone(name) : 0;
}

// Makes the output's file where the name named nothing (without a name first
// where `how` says so and the system can), or opens what it named, never cut
// here; a block device for exclusive use. `made` says what was made.
int make_or_open(const char* name, const std::optional<FileIdentity>& named, NewFile how, NewOutput& made)
{
    if (!named || !S_ISDIR(named->status.st_mode)) {
        return open_by_name(name, named && S_ISBLK(named->status.st_mode) ? Opening::device : Opening::existing);
    }
    if (how == NewFile::unnamed_first) {
        const int fd = posix::make_unnamed(name, named->status, made.folder);
        if (fd >= 0) made.kind = NewOutput::Kind::unnamed;
        if (fd >= 0 || errno == EBUSY) return fd;
    }
    bool made_by_name = false;
    const int fd = posix::make_new(name, named->status, made_by_name);
    if (made_by_name) made.kind = NewOutput::Kind::named;
    return fd;
}

// What the output opened on `opened.fd` is: its identity, found from what
// its name showed, and what the run saw of it (made now). A name that became
// a block device after it was looked at is opened again, for exclusive use.
int identify(const char* name, const std::optional<FileIdentity>& named, const NewOutput& made, Held& opened)
{
    const FileIdentity* const before = named ? &*named : nullptr;
    std::optional<FileIdentity> identity = storage::identity_of(run_walk(), opened.fd, before, name);
    if (!identity) return errno;
    if (S_ISBLK(identity->status.st_mode) && !(named && S_ISBLK(named->status.st_mode))) {
        ::close(opened.fd);
        opened.fd = open_by_name(name, Opening::device);
        if (opened.fd < 0) return errno;
        identity = storage::identity_of(run_walk(), opened.fd, before, name);
        if (!identity) return errno;
    }
    opened.identity = *identity;
    opened.identity.seen.made_now = made.kind != NewOutput::Kind::none;
    return 0;
}

// Share mode 0 for an output open on `opened.fd`: another open file holds it,
// this run holds it already under another name, or a file this run holds is
// now open for writing elsewhere. Standard output's own file is written
// through standard output and asked no lease (it is the caller's).
int refuse_if_held(Held& opened)
{
    const struct stat& status = opened.identity.status;
    if (S_ISDIR(status.st_mode)) return EISDIR;
    if (!opened.standard_output) {
        if (const int error = check_alone(opened)) return error;
    }
    if (!S_ISCHR(status.st_mode)) {
        if (const int error = check_not_held(opened.identity)) return error;
    }
    return check_held_files_unwritten();
}

// Every check has passed: the output is held, and a new file made without a
// name gets it now (being empty, it has nothing to cut); any other regular
// file is cut to zero.
int commit(const char* name, Held& opened, NewOutput& made)
{
    const struct stat& status = opened.identity.status;
    opened.flush = S_ISBLK(status.st_mode);
    if (const int error = hold(opened.fd, status)) return error;
    if (made.kind == NewOutput::Kind::unnamed) return made.naming_error = posix::name_unnamed(opened.fd, made.folder, name);
    return S_ISREG(status.st_mode) ? posix::cut(opened.fd, status, 0) : 0;
}

// Standard output as the output, when it can write: named /dev/stdout,
// /dev/fd/1 or /proc/self/fd/1 whatever it is, which then need not be opened
// again (a file that only appends, another user's file, a pipe of another
// user's, a socket, a terminal); or named otherwise when it is standard
// output's file or block device, opened by that name on `by_name` (-1 for
// none). It is written through a descriptor of standard output of the run's
// own: the value texts and the console message after them share one
// position, and a file is cut at that position unless it appends: the shell
// has cut it for `>`, and what a script wrote before the run stays.
int open_standard_output(const FileIdentity& identity, int by_name, Held& opened)
{
    opened.standard_output = true;
    opened.identity = identity;
    opened.fd = by_name;
    if (const int error = refuse_if_held(opened)) return error;
    const int own = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return errno;
    opened.fd = own;
    const struct stat& status = opened.identity.status;
    opened.flush = S_ISBLK(status.st_mode);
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

// Opens an output by its name, in named steps: look at the name, make or
// open, identify, refuse, commit; standard output's own file found on the
// way takes its own path. `made`: a new file made for it, if one was. 0 or an
// errno value.
int open_named_output(const char* name, const std::optional<FileIdentity>& standard_output, NewFile how, Held& opened,
                      NewOutput& made)
{
    const std::optional<FileIdentity> named = output_as_named(name);
    if (const int error = look_at_the_name(name, named)) return error;
    opened.fd = make_or_open(name, named, how, made);
    if (opened.fd < 0) return errno;
    if (const int error = identify(name, named, made, opened)) return error;
    const mode_t type = opened.identity.status.st_mode;
    if (standard_output && (S_ISREG(type) || S_ISBLK(type))) {
        if (storage::same_inode(opened.identity, *standard_output)) {
            const int by_name = opened.fd;
            opened.fd = -1;
            return open_standard_output(opened.identity, by_name, opened);
        }
        // Another name of standard output's file, written apart from it, would write over it.
        if (storage::same_file(opened.identity, *standard_output)) return EBUSY;
    }
    if (const int error = refuse_if_held(opened)) return error;
    return commit(name, opened, made);
}

// Opens an output, cut only once every check has passed. A new file made for
// it without a name and then refused is gone with its descriptor. Where it
// could not be named (its name taken while it was checked; an overlay, whose
// unnamed files are its upper layer's, which no name of the overlay can be
// linked to: EXDEV), the output is opened again from the start, a new file
// made by its name, and what is under the name by then opened as it is and
// looked at. One made by its name and then refused is removed, that very
// file.
int open_output(const char* name, Held& opened)
{
    const std::optional<FileIdentity> standard_output =
        standard_output_writable() ? storage::identity_of(run_walk(), STDOUT_FILENO) : std::nullopt;
    if (standard_output && names_standard_output(name)) return open_standard_output(*standard_output, -1, opened);
    NewOutput made;
    int error = open_named_output(name, standard_output, NewFile::unnamed_first, opened, made);
    if (made.naming_error != 0) {
        close_if_open(opened.fd);
        close_if_open(opened.lock_fd);
        close_if_open(made.folder);
        opened = Held{};
        made = NewOutput{};
        error = open_named_output(name, standard_output, NewFile::by_name, opened, made);
    }
    close_if_open(made.folder);
    if (error != 0 && made.kind == NewOutput::Kind::named && opened.fd >= 0) posix::remove_if_still(name, opened.fd);
    return error;
}

// Opens an input, held unless it is a device of characters, a pipe or a
// FIFO, and refused while another open file holds it, under its name or a
// file behind it (asked first: opening it opens them). 0 or an errno value.
int open_input(const char* name, Held& opened)
{
    if (const int error = check_behind_alone(name)) return error;
    opened.fd = posix::open_unwaiting(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (opened.fd < 0) return errno;
    const std::optional<FileIdentity> identity = storage::identity_of(run_walk(), opened.fd, nullptr, name);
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
    const auto free_slot = std::find_if(held_files().begin(), held_files().end(), [](const Held& h) { return h.fd < 0; });
    if (free_slot == held_files().end()) return fail(EMFILE, INVALID_HANDLE_VALUE);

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
    const ssize_t n = posix::retry_interrupted([&] { return ::read(descriptor_of(hFile), lpBuffer, nNumberOfBytesToRead); });
    if (n < 0) return fail(errno, FALSE);
    *lpNumberOfBytesRead = static_cast<DWORD>(n);
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               OVERLAPPED* /*lpOverlapped*/) noexcept
{
    const char* const start = static_cast<const char*>(lpBuffer);
    const char* rest = start;
    std::size_t size = nNumberOfBytesToWrite;
    int error = 0;
    while (size > 0) {
        const ssize_t n = posix::retry_interrupted([&] { return ::write(descriptor_of(hFile), rest, size); });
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
    for (Held& held : held_files()) {
        if (held.fd != fd) continue;
        // A block device keeps what was written in memory and writes it out
        // at its last close, whose failure no one sees: written out now, a
        // loss (an image on a full file system, a failing disk) is reported.
        if (held.flush) {
            if (posix::retry_interrupted([fd] { return ::fdatasync(fd); }) != 0) error = errno;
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
