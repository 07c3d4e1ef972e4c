// Small steps of the POSIX file calls (posix_calls.hpp).
#include "posix_calls.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

namespace converter::posix {
namespace {

// How a new output is made: only where its name names nothing.
constexpr int kNewFile = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_CREAT | O_EXCL;

// How the folder a new output is made in is opened: only to name files in it.
#ifdef O_PATH
constexpr int kFolder = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The folder `placed` names, opened, if it is still the folder that looked as
// `looked_at`: a descriptor, or -1 with errno set (EBUSY where it is another
// now, as a link in its name turned meanwhile to a folder of the image being
// read would make it).
int open_folder_looked_at(const Placed& placed, const struct stat& looked_at)
{
    const int folder = open_file(placed.folder, kFolder);
    if (folder < 0) return -1;
    struct stat now{};
    if (::fstat(folder, &now) != 0 || !same_numbers(now, looked_at)) {
        ::close(folder);
        errno = EBUSY;
        return -1;
    }
    return folder;
}

// Makes a new output in its folder without a descriptor for the folder: the
// working folder is moved into it by its name and compared with what was
// looked at, and the file is made there by its own name. The working folder
// is held by the process, not by a name: a folder swapped after the move
// cannot lead the file elsewhere. The former working folder is kept by its
// name (getcwd needs no descriptor) and gone back to after.
int make_in_working_folder(const char* name, const Placed& placed, const struct stat& looked_at, bool& made)
{
    FolderName former;
    const bool saved = ::getcwd(former, sizeof former) != nullptr;
    if (::chdir(placed.folder) != 0) return -1;
    struct stat now{};
    int fd = -1;
    int error = EBUSY;
    if (::stat(".", &now) == 0 && same_numbers(now, looked_at)) {
        fd = open_file(placed.file, kNewFile, 0666);
        error = errno;
        made = fd >= 0;
    }
    // Where the former folder cannot be gone back to (its name too long to
    // keep, or it was removed or renamed meanwhile), the run goes on in the
    // output's folder: the input is open by then, a name taken meanwhile is
    // opened from that folder, and whatever a name opens is looked at after.
    const bool back = saved && ::chdir(former) == 0;
    if (fd < 0 && error == EEXIST) return open_by_name(back ? name : placed.file, Opening::existing);
    errno = error;
    return fd;
}

} // namespace

int open_file(const char* name, int flags, mode_t mode) noexcept
{
    return retry_interrupted([&] { return ::open(name, flags, mode); });
}

int open_file_at(int folder, const char* name, int flags, mode_t mode) noexcept
{
    return retry_interrupted([&] { return ::openat(folder, name, flags, mode); });
}

int open_unwaiting(const char* name, int flags) noexcept
{
    const int fd = open_file(name, flags | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENXIO && (flags & O_ACCMODE) != O_RDONLY) return open_file(name, flags); // a FIFO with no reader yet
        if (errno == EWOULDBLOCK) errno = EBUSY;
        return -1;
    }
    struct stat status{};
    if ((flags & O_ACCMODE) == O_RDONLY && ::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) {
        char again[32];
        std::snprintf(again, sizeof again, "/proc/self/fd/%d", fd);
        if (const int waiting = open_file(again, flags); waiting >= 0) {
            ::close(fd);
            return waiting;
        }
    }
    if (const int now = ::fcntl(fd, F_GETFL); now >= 0) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    return fd;
}

bool same_numbers(const struct stat& a, const struct stat& b) noexcept
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool out_of_descriptors(int error) noexcept { return error == EMFILE || error == ENFILE; }

ssize_t read_small_file(const char* name, std::span<char> text) noexcept
{
    if (text.empty()) return -1;
    text[0] = '\0';
    const int fd = open_file(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // The whole room asked for: a file that fills it leaves none for the '\0'.
    ssize_t length = retry_interrupted([&] { return ::read(fd, text.data(), text.size()); });
    int error = errno;
    ::close(fd);
    if (length == static_cast<ssize_t>(text.size())) {
        length = -1;
        error = E2BIG;
    }
    text[length > 0 ? static_cast<std::size_t>(length) : 0] = '\0';
    errno = error;
    return length;
}

bool device_number_of(const char* text, dev_t& device) noexcept
{
    // Read without sscanf: the mount table's thousands of lines are read so.
    const char* const end = text + std::strlen(text);
    unsigned major_number = 0;
    unsigned minor_number = 0;
    const auto major_read = std::from_chars(text, end, major_number);
    if (major_read.ec != std::errc{} || *major_read.ptr != ':') return false;
    if (std::from_chars(major_read.ptr + 1, end, minor_number).ec != std::errc{}) return false;
    device = makedev(major_number, minor_number);
    return true;
}

bool joined(std::span<char> room, std::initializer_list<std::string_view> parts) noexcept
{
    if (room.empty()) return false;
    std::size_t length = 0;
    for (const std::string_view part : parts) {
        if (part.size() >= room.size() - length) {
            room[0] = '\0';
            return false;
        }
        part.copy(room.data() + length, part.size());
        length += part.size();
    }
    room[length] = '\0';
    return true;
}

Placed place_of(const char* name, FolderName& room) noexcept
{
    const char* const slash = std::strrchr(name, '/');
    if (slash == nullptr) return {".", name};
    const auto length = static_cast<std::size_t>(slash - name);
    if (length >= sizeof room) return {nullptr, slash + 1};
    std::memcpy(room, name, length);
    room[length] = '\0';
    return {length == 0 ? "/" : room, slash + 1};
}

int open_by_name(const char* name, Opening opening) noexcept
{
    return open_unwaiting(name, O_WRONLY | O_CLOEXEC | O_NOCTTY | (opening == Opening::device ? O_EXCL : 0));
}

int make_unnamed(const char* name, const struct stat& looked_at, int& folder) noexcept
{
    folder = -1;
#ifdef O_TMPFILE
    FolderName room;
    const Placed placed = place_of(name, room);
    if (placed.folder == nullptr) {
        errno = ENAMETOOLONG;
        return -1;
    }
    folder = open_folder_looked_at(placed, looked_at);
    if (folder < 0) return -1;
    const int fd = open_file_at(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        const int error = errno;
        ::close(folder);
        folder = -1;
        errno = error;
    }
    return fd;
#else
    (void)name, (void)looked_at;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

int name_unnamed(int fd, int& folder, const char* name) noexcept
{
    FolderName room;
    const Placed placed = place_of(name, room);
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    int done = ::linkat(AT_FDCWD, self, folder, placed.file, AT_SYMLINK_FOLLOW);
#ifdef AT_EMPTY_PATH
    // Without /proc, by the descriptor itself, which the system grants to
    // root (or, in newer kernels, to the file's maker).
    if (done != 0 && errno == ENOENT) done = ::linkat(fd, "", folder, placed.file, AT_EMPTY_PATH);
#endif
    const int error = done == 0 ? 0 : errno;
    ::close(folder);
    folder = -1;
    return error;
}

int make_new(const char* name, const struct stat& looked_at, bool& made) noexcept
{
    FolderName room;
    const Placed placed = place_of(name, room);
    if (placed.folder == nullptr) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int folder = open_folder_looked_at(placed, looked_at);
    if (folder < 0) {
        return out_of_descriptors(errno) ? make_in_working_folder(name, placed, looked_at, made) : -1;
    }
    const int fd = open_file_at(folder, placed.file, kNewFile, 0666);
    const int error = errno;
    ::close(folder);
    made = fd >= 0;
    if (fd < 0 && error == EEXIST) return open_by_name(name, Opening::existing);
    if (fd < 0 && out_of_descriptors(error)) return make_in_working_folder(name, placed, looked_at, made);
    errno = error;
    return fd;
}

OtherOpeners other_openers(int fd, Openers openers) noexcept
{
#ifdef F_SETLEASE
    if (::fcntl(fd, F_SETLEASE, openers == Openers::writers ? F_RDLCK : F_WRLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return OtherOpeners::none;
    }
    return errno == EAGAIN ? OtherOpeners::some : OtherOpeners::unknown;
#else
    (void)fd, (void)openers;
    return OtherOpeners::unknown;
#endif
}

void remove_if_still(const char* name, int fd) noexcept
{
    struct stat made{};
    if (::fstat(fd, &made) != 0) return;
    FolderName room;
    const Placed placed = place_of(name, room);
    if (placed.folder == nullptr) return;
    const int folder = open_file(placed.folder, kFolder);
    const int at = folder >= 0 ? folder : AT_FDCWD;
    const char* const named = folder >= 0 ? placed.file : name;
    struct stat now{};
    if (::fstatat(at, named, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_numbers(now, made)) {
        ::unlinkat(at, named, 0);
    }
    if (folder >= 0) ::close(folder);
}

int lock_exclusive(int fd) noexcept
{
    return retry_interrupted([fd] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0 ? 0 : errno;
}

int cut(int fd, const struct stat& status, off_t length) noexcept
{
    if (status.st_size <= length) return 0;
    return retry_interrupted([fd, length] { return ::ftruncate(fd, length); }) == 0 ? 0 : errno;
}

bool open_on_a_standard_descriptor(const struct stat& status) noexcept
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        struct stat standard{};
        if (::fstat(fd, &standard) == 0 && same_numbers(standard, status)) return true;
    }
    return false;
}

} // namespace converter::posix
