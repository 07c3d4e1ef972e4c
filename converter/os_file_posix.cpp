// POSIX backend of the file layer.
#include "os_file.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace converter::os {
namespace {

Error last_errno() { return static_cast<Error>(errno); }

bool same_file(const struct stat& a, NativeFile other)
{
    struct stat b{};
    return ::fstat(static_cast<int>(other), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the exclusive lock without waiting; a held lock is a refusal.
Error lock_exclusive(int fd)
{
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return last_errno();
    }
    return 0;
}

Error open_checked(const OpenRequest& request, std::span<const NativeFile> held, int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0) return last_errno();
    if (S_ISDIR(st.st_mode)) return EISDIR;

    // Character devices are shared by nature: never locked, never cut.
    if (S_ISCHR(st.st_mode)) return 0;

    for (const NativeFile other : held) {
        if (same_file(st, other)) return EBUSY;
    }
    if (request.exclusive && S_ISREG(st.st_mode)) {
        if (const Error error = lock_exclusive(fd)) return error;
    }
    // An empty file is left as it is: cutting it would change nothing, and on
    // some file systems it makes closing the file wait for its data to be written out.
    if (request.create_always && S_ISREG(st.st_mode) && st.st_size > 0) {
        while (::ftruncate(fd, 0) != 0) {
            if (errno != EINTR) return last_errno();
        }
    }
    if (request.sequential && S_ISREG(st.st_mode)) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    return 0;
}

} // namespace

Error open(const OpenRequest& request, std::span<const NativeFile> held, NativeFile* file) noexcept
{
    // Never O_TRUNC: an existing file is cut only once the open is known to succeed.
    int flags = O_CLOEXEC | O_NOCTTY | (request.for_writing ? O_WRONLY : O_RDONLY);
    if (request.create_always) flags |= O_CREAT;

    int fd;
    do {
        fd = ::open(request.path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_errno();

    if (const Error error = open_checked(request, held, fd)) {
        ::close(fd);
        return error;
    }
    *file = fd;
    return 0;
}

Error read(NativeFile file, void* buffer, std::size_t size, std::size_t* got) noexcept
{
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(file), buffer, size);
        if (n >= 0) {
            *got = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno != EINTR) return last_errno();
    }
}

Error write(NativeFile file, const void* buffer, std::size_t size) noexcept
{
    const char* rest = static_cast<const char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::write(static_cast<int>(file), rest, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_errno();
        }
        rest += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

void close(NativeFile file) noexcept { ::close(static_cast<int>(file)); }

void prepare_process() noexcept { std::signal(SIGPIPE, SIG_IGN); }

} // namespace converter::os
