// Preloaded beneath quarlin or varnock by the fault tests (LD_PRELOAD): makes
// one read, write or close of one file fail, be interrupted or come up short,
// as the kernel would, so that the programs' own file code meets the fault.
//
//   QV_FAULT         "<read|write|close> <n> <what>": the n-th such call (from
//                    1) on the file; <what> is an errno number, "short" for a
//                    call that moves half the bytes asked for, or "zero" for a
//                    file that from then on takes no bytes and reports no error
//                    (a write returns 0). A failing close closes the file all
//                    the same, as the kernel does. A program still writing after
//                    1000 writes that took nothing is ended with status 86, so
//                    that a program that would spin forever ends.
//   QV_FAULT_FILE    the file whose calls count, matched by device and inode
//   QV_FAULT_REPORT  created when the fault is injected; holds the number of
//                    bytes that the file's calls of that kind moved before it
//
// Calls on every other descriptor, and every call without QV_FAULT, pass
// through untouched.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using ReadCall = ssize_t (*)(int, void*, size_t);
using WriteCall = ssize_t (*)(int, const void*, size_t);
using CloseCall = int (*)(int);

enum class Kind { read, write, close };
enum class What { error, short_call, takes_nothing };

struct Fault {
    bool parsed = false;
    bool active = false;
    Kind kind = Kind::read;
    long nth = 0;
    What what = What::error;
    int error = 0;
    long calls = 0;
    unsigned long long moved = 0;
    bool fired = false;
};

Fault fault;

ReadCall real_read()
{
    static const auto call = reinterpret_cast<ReadCall>(dlsym(RTLD_NEXT, "read"));
    return call;
}

WriteCall real_write()
{
    static const auto call = reinterpret_cast<WriteCall>(dlsym(RTLD_NEXT, "write"));
    return call;
}

CloseCall real_close()
{
    static const auto call = reinterpret_cast<CloseCall>(dlsym(RTLD_NEXT, "close"));
    return call;
}

void parse()
{
    fault.parsed = true;
    const char* spec = std::getenv("QV_FAULT");
    if (spec == nullptr || std::getenv("QV_FAULT_FILE") == nullptr) return;
    char kind[8] = {};
    char what[16] = {};
    if (std::sscanf(spec, "%7s %ld %15s", kind, &fault.nth, what) != 3 || fault.nth < 1) return;
    if (std::strcmp(kind, "read") == 0) {
        fault.kind = Kind::read;
    } else if (std::strcmp(kind, "write") == 0) {
        fault.kind = Kind::write;
    } else if (std::strcmp(kind, "close") == 0) {
        fault.kind = Kind::close;
    } else {
        return;
    }
    if (std::strcmp(what, "short") == 0) {
        fault.what = What::short_call;
    } else if (std::strcmp(what, "zero") == 0) {
        fault.what = What::takes_nothing;
    } else {
        fault.error = std::atoi(what);
    }
    fault.active = true;
}

// True for a call of the watched kind on the watched file.
bool watched(int fd, Kind kind)
{
    if (!fault.parsed) parse();
    if (!fault.active || kind != fault.kind || fd < 0) return false;
    struct stat file{};
    struct stat target{};
    return ::fstat(fd, &file) == 0 && ::stat(std::getenv("QV_FAULT_FILE"), &target) == 0 &&
           file.st_dev == target.st_dev && file.st_ino == target.st_ino;
}

void report()
{
    fault.fired = true;
    const char* path = std::getenv("QV_FAULT_REPORT");
    if (path == nullptr) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%llu", fault.moved);
    real_write()(fd, text, static_cast<size_t>(length));
    real_close()(fd);
}

// Decides the watched call's fate: -1 with errno set, or the size to pass on.
ssize_t inject(size_t size)
{
    if (fault.fired && fault.what == What::takes_nothing) {
        if (++fault.calls - fault.nth >= 1000) _exit(86);
        return 0;
    }
    if (fault.fired || ++fault.calls != fault.nth) return static_cast<ssize_t>(size);
    report();
    switch (fault.what) {
    case What::short_call: return static_cast<ssize_t>(size > 1 ? size / 2 : size);
    case What::takes_nothing: return 0;
    case What::error: break;
    }
    errno = fault.error;
    return -1;
}

} // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size)
{
    if (!watched(fd, Kind::read)) return real_read()(fd, buffer, size);
    const ssize_t pass = inject(size);
    if (pass < 0) return -1;
    const ssize_t n = real_read()(fd, buffer, static_cast<size_t>(pass));
    if (n > 0) fault.moved += static_cast<unsigned long long>(n);
    return n;
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size)
{
    if (!watched(fd, Kind::write)) return real_write()(fd, buffer, size);
    const ssize_t pass = inject(size);
    if (pass <= 0) return pass;
    const ssize_t n = real_write()(fd, buffer, static_cast<size_t>(pass));
    if (n > 0) fault.moved += static_cast<unsigned long long>(n);
    return n;
}

extern "C" int close(int fd)
{
    if (!watched(fd, Kind::close)) return real_close()(fd);
    const int error = inject(0) < 0 ? errno : 0;
    if (real_close()(fd) != 0) return -1;
    if (error == 0) return 0;
    errno = error;
    return -1;
}

// A name taken while the run makes its output: just before the run names
// the file it made without a name (linkat), or makes one by its name
// (openat with O_CREAT), another program puts a file or a symbolic link
// under the output's name.
//
//   QV_TAKE_NAME   the output's name, in full
//   QV_TAKE_AT     "naming" (the linkat) or "making" (the openat with O_CREAT)
//   QV_TAKE_WITH   "file" (a file holding "taken") or "link:<target>" (a symbolic link)
//   QV_NO_TMPFILE  set: an open with O_TMPFILE fails with EOPNOTSUPP, as on a
//                  file system that makes no unnamed files
#include <cstdarg>

namespace {

using LinkatCall = int (*)(int, const char*, int, const char*, int);
using OpenatCall = int (*)(int, const char*, int, ...);

bool name_taken = false;

// The last part of a name.
const char* last_part(const char* name)
{
    const char* const slash = std::strrchr(name, '/');
    return slash != nullptr ? slash + 1 : name;
}

// Takes the output's name, once, where `at` is when it is to be taken and
// `name` (relative to the folder the run made the file in) is the output's.
void take_name(const char* at, const char* name)
{
    const char* const taken = std::getenv("QV_TAKE_NAME");
    const char* const when = std::getenv("QV_TAKE_AT");
    const char* const with = std::getenv("QV_TAKE_WITH");
    if (name_taken || taken == nullptr || when == nullptr || with == nullptr || std::strcmp(when, at) != 0) return;
    if (std::strcmp(last_part(name), last_part(taken)) != 0) return;
    name_taken = true;
    if (std::strncmp(with, "link:", 5) == 0) {
        (void)!::symlink(with + 5, taken);
        return;
    }
    const int fd = ::open(taken, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        real_write()(fd, "taken", 5);
        real_close()(fd);
    }
}

int open_at(int folder, const char* name, int flags, mode_t mode)
{
    static const auto call = reinterpret_cast<OpenatCall>(dlsym(RTLD_NEXT, "openat"));
#ifdef O_TMPFILE
    if ((flags & O_TMPFILE) == O_TMPFILE && std::getenv("QV_NO_TMPFILE") != nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
#endif
    if ((flags & O_CREAT) != 0) take_name("making", name);
    return call(folder, name, flags, mode);
}

mode_t mode_of(int flags, va_list arguments)
{
#ifdef O_TMPFILE
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return static_cast<mode_t>(va_arg(arguments, int));
#else
    if ((flags & O_CREAT) != 0) return static_cast<mode_t>(va_arg(arguments, int));
#endif
    return 0;
}

} // namespace

extern "C" int linkat(int old_folder, const char* old_name, int new_folder, const char* new_name, int flags)
{
    static const auto call = reinterpret_cast<LinkatCall>(dlsym(RTLD_NEXT, "linkat"));
    take_name("naming", new_name);
    return call(old_folder, old_name, new_folder, new_name, flags);
}

extern "C" int openat(int folder, const char* name, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return open_at(folder, name, flags, mode);
}

extern "C" int openat64(int folder, const char* name, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return open_at(folder, name, flags, mode);
}

extern "C" int __openat_2(int folder, const char* name, int flags) { return open_at(folder, name, flags, 0); }
extern "C" int __openat64_2(int folder, const char* name, int flags) { return open_at(folder, name, flags, 0); }
