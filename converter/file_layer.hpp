// The file layer the programs run over: the handle-based operations the driver
// calls, with buffering beneath them so that reading one byte or writing one
// value text is not a system call. Input is read in large blocks; output is
// gathered and written in large blocks made of whole value texts. The
// operating system is reached through os_file.hpp, one backend per platform.
//
// The layer holds one input and one output at a time, which is what a run
// needs. Every member is inlined into the run and only plain values cross into
// the backend, so the layer never escapes the run: the compiler keeps the
// buffer positions in registers, and reading a byte and writing its value text
// cost a few instructions.
#pragma once

#include "file_api.hpp"
#include "os_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

namespace converter {

inline constexpr std::size_t kReadBlockSize = 128 * 1024;
inline constexpr std::size_t kWriteBufferSize = 256 * 1024;

class FileLayer {
public:
    [[gnu::always_inline]] FileLayer() { os::prepare_process(); }

    [[gnu::always_inline]] ~FileLayer()
    {
        if (input_.native != os::kNoFile) CloseHandle(&input_);
        if (output_.native != os::kNoFile) CloseHandle(&output_);
    }

    FileLayer(const FileLayer&) = delete;
    FileLayer& operator=(const FileLayer&) = delete;

    // Supports what the programs use: GENERIC_READ with OPEN_EXISTING, and
    // GENERIC_WRITE with CREATE_ALWAYS. Share mode 0 holds the file
    // exclusively; a file this process already holds is never opened again.
    [[gnu::always_inline]] HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                              void* /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                                              DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/)
    {
        const bool reading = dwDesiredAccess == GENERIC_READ && dwCreationDisposition == OPEN_EXISTING;
        const bool writing = dwDesiredAccess == GENERIC_WRITE && dwCreationDisposition == CREATE_ALWAYS;
        if (!reading && !writing) return fail_open(EINVAL);

        File& file = writing ? output_ : input_;
        const File& other = writing ? input_ : output_;
        if (file.native != os::kNoFile) return fail_open(EMFILE);

        const os::OpenRequest request{
            .path = lpFileName,
            .for_writing = writing,
            .create_always = writing,
            .exclusive = dwShareMode == 0,
            .sequential = (dwFlagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) != 0,
        };
        // The buffer comes first, so that no file is created or cut for a run that cannot go on.
        const std::size_t size = writing ? kWriteBufferSize : kReadBlockSize;
        unsigned char* const data = new (std::nothrow) unsigned char[size];
        if (data == nullptr) return fail_open(ENOMEM);

        const os::NativeFile held[] = {other.native};
        const std::size_t held_count = other.native != os::kNoFile ? 1 : 0;
        os::NativeFile native = os::kNoFile;
        if (const os::Error error = os::open(request, std::span(held, held_count), &native)) {
            delete[] data;
            return fail_open(error);
        }
        file.data = data;
        file.native = native;
        file.for_writing = writing;
        file.next = file.data;
        file.end = writing ? file.data + size : file.data;
        return &file;
    }

    // Delivers what the current block holds, up to the request, reading the
    // next block first when it is used up; a count of 0 with a TRUE result is
    // the end of the input.
    [[gnu::always_inline]] BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead,
                                         DWORD* lpNumberOfBytesRead, void* /*lpOverlapped*/)
    {
        File& file = *static_cast<File*>(hFile);
        if (file.next == file.end) [[unlikely]] {
            if (!refill(file)) {
                *lpNumberOfBytesRead = 0;
                return FALSE;
            }
            if (file.next == file.end) { // the end of the input
                *lpNumberOfBytesRead = 0;
                return TRUE;
            }
        }
        if (nNumberOfBytesToRead == 1) [[likely]] { // one byte, as the conversion reads
            *static_cast<unsigned char*>(lpBuffer) = *file.next++;
            *lpNumberOfBytesRead = 1;
            return TRUE;
        }
        const std::size_t size = std::min<std::size_t>(nNumberOfBytesToRead, file.end - file.next);
        std::memcpy(lpBuffer, file.next, size);
        file.next += size;
        *lpNumberOfBytesRead = static_cast<DWORD>(size);
        return TRUE;
    }

    // Gathers the bytes; they reach the operating system when the buffer
    // cannot take the next write whole, on FlushFileBuffers, or on closing.
    [[gnu::always_inline]] BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
                                          DWORD* lpNumberOfBytesWritten, void* /*lpOverlapped*/)
    {
        File& file = *static_cast<File*>(hFile);
        const std::size_t size = nNumberOfBytesToWrite;
        const auto* from = static_cast<const unsigned char*>(lpBuffer);
        *lpNumberOfBytesWritten = 0;
        if (static_cast<std::size_t>(file.end - file.next) < size) [[unlikely]] {
            if (!flush(file)) return FALSE;
            if (size > kWriteBufferSize) {
                if (const os::Error error = os::write(file.native, from, size)) return fail(error);
                *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
                return TRUE;
            }
        }
        if (size - 2 <= 2) [[likely]] {
            // 2 to 4 bytes, a value text: two overlapping 2-byte copies, no call.
            std::memcpy(file.next, from, 2);
            std::memcpy(file.next + size - 2, from + size - 2, 2);
        } else {
            std::memcpy(file.next, from, size);
        }
        file.next += size;
        *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
        return TRUE;
    }

    // Hands every gathered byte to the operating system.
    [[gnu::always_inline]] BOOL FlushFileBuffers(HANDLE hFile) { return flush(*static_cast<File*>(hFile)); }

    // Writes what is gathered, then closes; FALSE if that write failed.
    [[gnu::always_inline]] BOOL CloseHandle(HANDLE hObject)
    {
        File& file = *static_cast<File*>(hObject);
        const BOOL flushed = flush(file);
        os::close(file.native);
        file.native = os::kNoFile;
        delete[] file.data;
        file.data = nullptr;
        file.next = file.end = nullptr;
        return flushed;
    }

    // The error code of the last call that failed.
    [[gnu::always_inline]] DWORD GetLastError() const { return last_error_; }

private:
    struct File {
        os::NativeFile native = os::kNoFile;
        unsigned char* data = nullptr; // owned: released by CloseHandle
        unsigned char* next = nullptr; // reading: next byte to deliver; writing: where the next byte goes
        unsigned char* end = nullptr;  // reading: end of the bytes read; writing: end of the buffer
        bool for_writing = false;
    };

    // Reads the next block; at the end of the input it holds no bytes.
    [[gnu::always_inline]] BOOL refill(File& file)
    {
        std::size_t got = 0;
        const os::Error error = os::read(file.native, file.data, kReadBlockSize, &got);
        file.next = file.data;
        file.end = file.next + got;
        return error ? fail(error) : TRUE;
    }

    [[gnu::always_inline]] BOOL flush(File& file)
    {
        if (!file.for_writing || file.next == file.data) return TRUE;
        const os::Error error = os::write(file.native, file.data, static_cast<std::size_t>(file.next - file.data));
        // What could not be written is dropped: the caller has been told, and a
        // later write must not repeat bytes the file may already partly hold.
        file.next = file.data;
        return error ? fail(error) : TRUE;
    }

    [[gnu::always_inline]] BOOL fail(os::Error error)
    {
        last_error_ = error;
        return FALSE;
    }

    [[gnu::always_inline]] HANDLE fail_open(os::Error error)
    {
        last_error_ = error;
        return INVALID_HANDLE_VALUE;
    }

    File input_;
    File output_;
    DWORD last_error_ = 0;
};

} // namespace converter
