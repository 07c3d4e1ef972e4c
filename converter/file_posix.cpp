// The file interface on POSIX systems: CreateFileA, ReadFile, WriteFile,
// CloseHandle and GetLastError over descriptors, with the meaning the
// programs rely on on Windows.
#include "file_api.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace converter::system_calls {
namespace {

DWORD last_error = 0;

// The files this process holds with share mode 0: none of them is opened again.
std::array<int, 8> held_files = {-1, -1, -1, -1, -1, -1, -1, -1};

int descriptor_of(HANDLE handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }
// NOLINTNEXTLINE(performance-no-int-to-ptr): a descriptor in a handle, never dereferenced
HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }

template <class Result>
Result fail(int error, Result result)
{
    last_error = static_cast<DWORD>(error);
    return result;
}

// Two names of one file: the same inode, or two nodes of one block device
// (device nodes are inodes of their own, wherever they are made).
bool same_file(const struct stat& a, int other)
{
    struct stat b{};
    if (::fstat(other, &b) != 0) return false;
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
    return S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev;
}

// Takes the exclusive lock without waiting; a held lock is a refusal.
int lock_exclusive(int fd)
{
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// An output that is the file standard output writes to (/dev/stdout, or any
// other name of it) is written through standard output's own open file
// instead: the value texts and the console message that follows them then
// share one position, as through a pipe. It is not cut either: the shell has
// done that for `>`, and `>>` is to append. The descriptor `fd` is replaced.
int share_standard_output(int& fd)
{
    const int shared = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (shared < 0) return errno;
    ::close(fd);
    fd = shared;
    return 0;
}

// What an open must pass before the file is handed out; 0 or an errno value.
// Nothing here cuts the file until every check has passed.
int check_opened(int& fd, bool writing, bool exclusive, bool sequential)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;

    // Character devices are shared by nature: never locked, never cut.
    if (S_ISCHR(st.st_mode)) return 0;

    for (const int other : held_files) {
        if (other >= 0 && same_file(st, other)) return EBUSY;
    }
    const bool standard_output = writing && same_file(st, STDOUT_FILENO);
    if (standard_output) {
        if (const int error = share_standard_output(fd)) return error;
    }
    if (exclusive && S_ISREG(st.st_mode)) {
        if (const int error = lock_exclusive(fd)) return error;
    }
    // An empty file is left as it is: cutting it would change nothing, and on
    // some file systems it makes closing the file wait for its data to be written out.
    if (writing && !standard_output && S_ISREG(st.st_mode) && st.st_size > 0) {
        while (::ftruncate(fd, 0) != 0) {
            if (errno != EINTR) return errno;
        }
    }
    if (sequential && S_ISREG(st.st_mode)) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    return 0;
}

// A write to a pipe whose reader has gone, or past the file-size limit, is to
// fail with an error code, not end the process.
void keep_write_failures_as_errors()
{
    static const bool done = [] {
        std::signal(SIGPIPE, SIG_IGN);
        std::signal(SIGXFSZ, SIG_IGN);
        return true;
    }();
    (void)done;
}

} // namespace

HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   SECURITY_ATTRIBUTES* /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/) noexcept
{
    const bool reading = dwDesiredAccess == GENERIC_READ && dwCreationDisposition == OPEN_EXISTING;
    const bool writing = dwDesiredAccess == GENERIC_WRITE && dwCreationDisposition == CREATE_ALWAYS;
    if (!reading && !writing) return fail(EINVAL, INVALID_HANDLE_VALUE);
    const bool exclusive = dwShareMode == 0;
    const auto free_slot = std::find(held_files.begin(), held_files.end(), -1);
    if (exclusive && free_slot == held_files.end()) return fail(EMFILE, INVALID_HANDLE_VALUE);
    if (writing) keep_write_failures_as_errors();

    // Never O_TRUNC: an existing file is cut only once the open is known to succeed.
    const int flags = O_CLOEXEC | O_NOCTTY | (writing ? O_WRONLY | O_CREAT : O_RDONLY);
    int fd;
    do {
        fd = ::open(lpFileName, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(errno, INVALID_HANDLE_VALUE);

    const bool sequential = (dwFlagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) != 0;
    if (const int error = check_opened(fd, writing, exclusive, sequential)) {
        ::close(fd);
        return fail(error, INVALID_HANDLE_VALUE);
    }
    if (exclusive) *free_slot = fd;
    return handle_of(fd);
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
    std::replace(held_files.begin(), held_files.end(), fd, -1);
    // An interrupted close has closed the descriptor all the same (Linux).
    if (::close(fd) != 0 && errno != EINTR) return fail(errno, FALSE);
    return TRUE;
}

DWORD GetLastError() noexcept { return last_error; }

} // namespace converter::system_calls
