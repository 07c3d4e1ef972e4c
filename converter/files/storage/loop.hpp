// The loop ioctls, on Linux: what a loop device reads and writes.
#pragma once

#include "system.hpp"

#include <string_view>

namespace converter::storage {

// What the loop device `device` reads and writes, asked of the device open
// on `fd`, or where that is -1 of its node in /dev under `root` ("" for the
// system's own: the kernel's own name for it, the last part of its /sys
// `folder`), which must be that very device; false when neither can be asked.
bool loop_status_of(std::string_view root, dev_t device, const char* folder, int fd, LoopStatus& status) noexcept;

} // namespace converter::storage
