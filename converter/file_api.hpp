// The handle-based file interface the driver is written against: CreateFileA,
// ReadFile, WriteFile, CloseHandle and GetLastError, with their types and
// flags. On Windows these are the system's own; elsewhere a thin backend with
// the same names and meaning stands in for them (file_posix.cpp).
//
// SystemFiles gathers the calls a run makes, so that the driver can run over
// a test double just as well.
#pragma once

#include <cstdint>

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace converter {

using ::BOOL;
using ::DWORD;
using ::HANDLE;

namespace win32 {
// CreateFileA, refusing a null name: an argument that has no exact name in the
// active code page (see arguments.hpp) opens nothing, with the error
// ERROR_NO_UNICODE_TRANSLATION.
HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) noexcept;
// ReadFile, reading a pipe to the end: the end of a pipe is its writer's close,
// and an empty message on the way is not the end.
BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              OVERLAPPED* lpOverlapped) noexcept;
// WriteFile, going on after a partial write until every byte is written.
BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               OVERLAPPED* lpOverlapped) noexcept;
} // namespace win32

namespace system_calls = win32;
using ::CloseHandle;
using win32::CreateFileA;
using ::GetLastError;

} // namespace converter

#else // POSIX

namespace converter {

using HANDLE = void*;
using DWORD = std::uint32_t;
using BOOL = std::int32_t;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// A handle is a file descriptor; -1 is none.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(std::intptr_t{-1});

// Access rights.
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;

// Creation dispositions.
inline constexpr DWORD CREATE_ALWAYS = 2; // create, or cut an existing file to zero
inline constexpr DWORD OPEN_EXISTING = 3; // open, never create

// Attributes and flags.
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080u;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;

struct OVERLAPPED; // never used: every call is synchronous
struct SECURITY_ATTRIBUTES;

namespace posix {
// Supports what the programs ask: GENERIC_READ with OPEN_EXISTING, and
// GENERIC_WRITE with CREATE_ALWAYS. Share mode 0 holds the file against every
// other run (a lock) and against this process (the same file is never opened
// twice); an existing output is cut only once it is known to be openable.
HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) noexcept;
// Reads up to the request; TRUE with a count of 0 is the end of the file.
BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              OVERLAPPED* lpOverlapped) noexcept;
// Writes every byte, going on after short and interrupted writes.
BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               OVERLAPPED* lpOverlapped) noexcept;
// FALSE when the system reports an error of the file on closing it.
BOOL CloseHandle(HANDLE hObject) noexcept;
// The errno value of the last call that failed.
DWORD GetLastError() noexcept;
} // namespace posix

namespace system_calls = posix;
using posix::CloseHandle;
using posix::CreateFileA;
using posix::GetLastError;

} // namespace converter

#endif

namespace converter {

// The platform's file calls, as the driver makes them.
struct SystemFiles {
    static HANDLE CreateFileA(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                              DWORD disposition, DWORD flags, HANDLE template_file) noexcept
    {
        return converter::CreateFileA(name, access, share, security, disposition, flags, template_file);
    }
    static BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped) noexcept
    {
        return system_calls::ReadFile(file, buffer, size, read, overlapped);
    }
    static BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written, OVERLAPPED* overlapped) noexcept
    {
        return system_calls::WriteFile(file, buffer, size, written, overlapped);
    }
    static BOOL CloseHandle(HANDLE file) noexcept { return converter::CloseHandle(file); }
    static DWORD GetLastError() noexcept { return converter::GetLastError(); }
};

} // namespace converter
