// The file layer the programs run over: the handle-based operations the driver
// calls, with buffering beneath them so that reading one byte or writing one
// value text is not a system call. Input is read in large blocks; output is
// gathered and written in large blocks made of whole value texts. The
// operating system is reached through os_file.hpp, one backend per platform.
#pragma once

#include "file_api.hpp"
#include "os_file.hpp"

#include <cstddef>
#include <cstring>
#include <memory>

namespace converter {

inline constexpr std::size_t kReadBlockSize = 128 * 1024;
inline constexpr std::size_t kWriteBufferSize = 256 * 1024;

class FileLayer {
public:
    FileLayer();
    ~FileLayer(); // closes whatever is still open
    FileLayer(const FileLayer&) = delete;
    FileLayer& operator=(const FileLayer&) = delete;

    // Supports what the programs use: GENERIC_READ with OPEN_EXISTING, and
    // GENERIC_WRITE with CREATE_ALWAYS. Share mode 0 holds the file
    // exclusively; a file this process already holds is never opened again.
    HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                       void* lpSecurityAttributes, DWORD dwCreationDisposition,
                       DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

    // A count of 0 with a TRUE result is the end of the input.
    BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead,
                  DWORD* lpNumberOfBytesRead, void* lpOverlapped)
    {
        File& file = *static_cast<File*>(hFile);
        if (nNumberOfBytesToRead == 1 && file.begin < file.end) [[likely]] {
            *static_cast<unsigned char*>(lpBuffer) = file.data[file.begin++];
            *lpNumberOfBytesRead = 1;
            return TRUE;
        }
        return read_slow(file, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
    }

    // Gathers the bytes; they reach the operating system when the buffer
    // cannot take the next write whole, on FlushFileBuffers, or on closing.
    BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
                   DWORD* lpNumberOfBytesWritten, void* lpOverlapped)
    {
        File& file = *static_cast<File*>(hFile);
        const std::size_t size = nNumberOfBytesToWrite;
        if (size - 2 <= 2 && kWriteBufferSize - file.end >= size) [[likely]] {
            // 2 to 4 bytes, a value text: two overlapping 2-byte copies, no call.
            unsigned char* to = file.data.get() + file.end;
            const auto* from = static_cast<const unsigned char*>(lpBuffer);
            std::memcpy(to, from, 2);
            std::memcpy(to + size - 2, from + size - 2, 2);
            file.end += size;
            *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
            return TRUE;
        }
        return write_slow(file, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped);
    }

    // Hands every gathered byte to the operating system.
    BOOL FlushFileBuffers(HANDLE hFile);

    // Writes what is gathered, then closes; FALSE if that write failed.
    BOOL CloseHandle(HANDLE hObject);

    // The error code of the last call that failed.
    DWORD GetLastError() const { return last_error_; }

private:
    struct File {
        os::NativeFile native = os::kNoFile;
        std::unique_ptr<unsigned char[]> data;
        std::size_t begin = 0; // reading: next byte to deliver
        std::size_t end = 0;   // reading: end of the bytes read; writing: end of the gathered bytes
        bool for_writing = false;
    };

    BOOL read_slow(File& file, void* buffer, DWORD size, DWORD* read, void* overlapped);
    BOOL write_slow(File& file, const void* buffer, DWORD size, DWORD* written, void* overlapped);
    BOOL flush(File& file);
    BOOL fail(os::Error error);

    static constexpr std::size_t kMaxOpen = 2;
    File files_[kMaxOpen];
    DWORD last_error_ = 0;
};

} // namespace converter
