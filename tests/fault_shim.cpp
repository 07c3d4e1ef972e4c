// Preloaded beneath quarlin or varnock by the fault tests (LD_PRELOAD): makes
// one read or one write of one file fail, be interrupted or come up short, as
// the kernel would, so that the programs' own file code meets the fault.
//
//   QV_FAULT         "<read|write> <n> <what>": the n-th such call (from 1) on
//                    the file; <what> is an errno number, or "short" for a call
//                    that moves half the bytes asked for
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

struct Fault {
    bool parsed = false;
    bool active = false;
    bool on_write = false;
    long nth = 0;
    int error = 0; // 0: a short call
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

void parse()
{
    fault.parsed = true;
    const char* spec = std::getenv("QV_FAULT");
    if (spec == nullptr || std::getenv("QV_FAULT_FILE") == nullptr) return;
    char kind[8] = {};
    char what[16] = {};
    if (std::sscanf(spec, "%7s %ld %15s", kind, &fault.nth, what) != 3 || fault.nth < 1) return;
    fault.on_write = std::strcmp(kind, "write") == 0;
    if (!fault.on_write && std::strcmp(kind, "read") != 0) return;
    fault.error = std::strcmp(what, "short") == 0 ? 0 : std::atoi(what);
    fault.active = true;
}

// True for a call of the watched kind on the watched file.
bool watched(int fd, bool writing)
{
    if (!fault.parsed) parse();
    if (!fault.active || writing != fault.on_write || fd < 0) return false;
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
    ::close(fd);
}

// Decides the watched call's fate: -1 with errno set, or the size to pass on.
ssize_t inject(size_t size)
{
    if (fault.fired || ++fault.calls != fault.nth) return static_cast<ssize_t>(size);
    report();
    if (fault.error == 0) return static_cast<ssize_t>(size > 1 ? size / 2 : size);
    errno = fault.error;
    return -1;
}

} // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size)
{
    if (!watched(fd, false)) return real_read()(fd, buffer, size);
    const ssize_t pass = inject(size);
    if (pass < 0) return -1;
    const ssize_t n = real_read()(fd, buffer, static_cast<size_t>(pass));
    if (n > 0) fault.moved += static_cast<unsigned long long>(n);
    return n;
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size)
{
    if (!watched(fd, true)) return real_write()(fd, buffer, size);
    const ssize_t pass = inject(size);
    if (pass < 0) return -1;
    const ssize_t n = real_write()(fd, buffer, static_cast<size_t>(pass));
    if (n > 0) fault.moved += static_cast<unsigned long long>(n);
    return n;
}
