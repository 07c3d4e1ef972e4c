// The two Win32 file calls the driver needs a little more from than the
// system gives: reading a pipe to its end, and completing a partial write.
// The other calls are the system's own.
#include "file_api.hpp"

namespace converter::win32 {

BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              OVERLAPPED* lpOverlapped) noexcept
{
    if (::ReadFile(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped)) return TRUE;
    // A pipe whose writer has gone has simply ended.
    if (::GetLastError() != ERROR_BROKEN_PIPE) return FALSE;
    *lpNumberOfBytesRead = 0;
    return TRUE;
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

} // namespace converter::win32
