// The Win32 file calls the driver needs a little more from than the system
// gives: reading a pipe to its end, and completing a partial write. The other
// calls are the system's own.
#include "api.hpp"

namespace converter::system_calls {

// Windows opens no file in place of a missing standard handle, and signals no
// broken pipe: nothing to ready.
std::FILE* start_run() noexcept { return stdout; }

// Whether a handle is a Windows pipe, named or anonymous (anonymous pipes are
// named pipes with a made-up name). A FIFO of the host system under Wine is
// not one: it ends with a read of 0 bytes, as a file does.
static bool is_windows_pipe(HANDLE hFile) noexcept
{
    DWORD flags = 0;
    return ::GetNamedPipeInfo(hFile, &flags, nullptr, nullptr, nullptr) != FALSE;
}

BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              OVERLAPPED* lpOverlapped) noexcept
{
    for (;;) {
        if (::ReadFile(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped)) {
            // On a pipe, 0 bytes is an empty message (or an empty write): the
            // input goes on until the writer closes its end.
            if (*lpNumberOfBytesRead == 0 && nNumberOfBytesToRead > 0 && is_windows_pipe(hFile)) continue;
            return TRUE;
        }
        // A pipe whose writer has gone has simply ended.
        if (::GetLastError() != ERROR_BROKEN_PIPE) return FALSE;
        *lpNumberOfBytesRead = 0;
        return TRUE;
    }
}

BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               OVERLAPPED* lpOverlapped) noexcept
{
    const char* const start = static_cast<const char*>(lpBuffer);
    const char* rest = start;
    DWORD size = nNumberOfBytesToWrite;
    BOOL written = TRUE;
    while (size > 0) {
        DWORD n = 0;
        if (!::WriteFile(hFile, rest, size, &n, lpOverlapped)) {
            written = FALSE;
            break;
        }
        // A file that takes nothing would take nothing forever: treat it as full.
        if (n == 0) {
            ::SetLastError(ERROR_DISK_FULL);
            written = FALSE;
            break;
        }
        rest += n;
        size -= n;
    }
    *lpNumberOfBytesWritten = static_cast<DWORD>(rest - start);
    return written;
}

} // namespace converter::system_calls
