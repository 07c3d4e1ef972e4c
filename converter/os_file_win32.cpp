// Win32 backend of the file layer. The system's own headers stay in this
// translation unit: the layer's names for the same interface never meet them.
#include "os_file.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>

namespace converter::os {
namespace {

HANDLE handle_of(NativeFile file) { return reinterpret_cast<HANDLE>(file); }

} // namespace

// Share mode 0 is enforced by the system for every opener, this process
// included: a file already held is refused before CREATE_ALWAYS can cut it,
// so `held` needs no check of its own here.
Error open(const OpenRequest& request, std::span<const NativeFile> /*held*/, NativeFile* file) noexcept
{
    const DWORD access = request.for_writing ? GENERIC_WRITE : GENERIC_READ;
    const DWORD share = request.exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
    const DWORD disposition = request.create_always ? CREATE_ALWAYS : OPEN_EXISTING;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (request.sequential ? FILE_FLAG_SEQUENTIAL_SCAN : 0);

    const HANDLE handle = ::CreateFileA(request.path, access, share, nullptr, disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
    *file = reinterpret_cast<NativeFile>(handle);
    return 0;
}

Error read(NativeFile file, void* buffer, std::size_t size, std::size_t* got) noexcept
{
    const DWORD request = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    DWORD n = 0;
    if (!::ReadFile(handle_of(file), buffer, request, &n, nullptr)) {
        const DWORD error = ::GetLastError();
        // A pipe whose writer has gone has simply ended.
        if (error != ERROR_BROKEN_PIPE) return error;
        n = 0;
    }
    *got = n;
    return 0;
}

Error write(NativeFile file, const void* buffer, std::size_t size) noexcept
{
    const char* rest = static_cast<const char*>(buffer);
    while (size > 0) {
        const DWORD request = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
        DWORD n = 0;
        if (!::WriteFile(handle_of(file), rest, request, &n, nullptr)) return ::GetLastError();
        // A write that takes nothing would take nothing forever.
        if (n == 0) return ERROR_WRITE_FAULT;
        rest += n;
        size -= n;
    }
    return 0;
}

void close(NativeFile file) noexcept { ::CloseHandle(handle_of(file)); }

// Nothing to prepare: a write to a pipe whose reader has gone fails with an
// error code, it does not end the process.
void prepare_process() noexcept {}

} // namespace converter::os
