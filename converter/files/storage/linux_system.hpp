// The readers of a Linux system (system.hpp), made to read the system's own
// files (/sys, /proc, /dev) under a root folder: "" for the system's own,
// which this_system() reads, or the folder a fake tree is in, for a test.
#pragma once

#include "system.hpp"

#include <memory>
#include <string_view>

namespace converter::storage {

// Readers of the files under `root`, which must last as long as they do.
std::unique_ptr<System> linux_system_under(std::string_view root);

} // namespace converter::storage
