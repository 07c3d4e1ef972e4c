// The few operating-system calls beneath the file layer. One backend per
// platform implements them: os_file_posix.cpp or os_file_win32.cpp, chosen by
// the build. Every function answers 0 or the platform's error code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace converter::os {

using NativeFile = std::intptr_t; // a POSIX descriptor, or a Win32 handle
inline constexpr NativeFile kNoFile = -1;

using Error = std::uint32_t; // 0: success

struct OpenRequest {
    const char* path;
    bool for_writing;   // false: read only
    bool create_always; // true: create, or cut to zero once the open is known to succeed
                        // false: open an existing file, never create
    bool exclusive;     // hold the file against every other opener while open
    bool sequential;    // the file is read or written once, start to end
};

// Opens a file. `held` lists the files this process holds exclusively: an
// exclusive open of one of them is refused, and so is any open of them for
// writing, before anything is created or cut.
Error open(const OpenRequest& request, std::span<const NativeFile> held, NativeFile* file) noexcept;

// Reads up to `size` bytes; *got is 0 at the end of the file.
Error read(NativeFile file, void* buffer, std::size_t size, std::size_t* got) noexcept;

// Writes all `size` bytes, going on after short writes.
Error write(NativeFile file, const void* buffer, std::size_t size) noexcept;

void close(NativeFile file) noexcept;

// Once per process, before the first open: a broken pipe is to end in a
// write error, never in the process's death.
void prepare_process() noexcept;

} // namespace converter::os
