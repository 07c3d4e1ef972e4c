// The loop ioctls (loop.hpp).
#include "loop.hpp"

#include "../posix_calls.hpp"

#include <cstring>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace converter::storage {
namespace {

// Fills `status` only when the ioctl succeeds; on failure it stays as the caller had it.
bool ask(int fd, LoopStatus& status)
{
    loop_info64 info{};
    if (::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return false;
    status.offset = info.lo_offset;
    status.size_limit = info.lo_sizelimit;
    status.backing_device = static_cast<dev_t>(info.lo_device);
    status.backing_inode = static_cast<ino_t>(info.lo_inode);
    status.backing_node = static_cast<dev_t>(info.lo_rdevice);
    return true;
}

} // namespace

bool loop_status_of(std::string_view root, dev_t device, const char* folder, int fd, LoopStatus& status) noexcept
{
    // The caller's descriptor stays open; only the one opened below is closed here.
    if (fd >= 0) return ask(fd, status);
    // A `folder` ending in "/loop0" gives the node "/dev/loop0" under `root`; one without a slash
    // is used whole.
    const char* const name = std::strrchr(folder, '/');
    char node[600];
    if (!posix::joined(node, {root, "/dev/", name != nullptr ? name + 1 : folder})) return false;
    const int own = posix::open_file(node, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (own < 0) return false;
    struct stat node_status{};
    // A name in /dev may lead to something else, so the ioctl is sent only once the opened node
    // proves to be a block device numbered `device`.
    const bool asked = ::fstat(own, &node_status) == 0 && S_ISBLK(node_status.st_mode) && node_status.st_rdev == device &&
                       ask(own, status);
    ::close(own);
    return asked;
}

} // namespace converter::storage
