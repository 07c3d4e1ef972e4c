// The handle-based file interface the driver is written against: the open of
// a file by its name, ReadFile, WriteFile, CloseHandle and GetLastError, with
// their types and flags. On Windows these are the system's own (two of them
// through thin wrappers, win32.cpp), and a file is opened by its name in
// UTF-16 with CreateFileW; elsewhere a thin backend with the same names and
// meaning stands in for them (posix.cpp), and CreateFileA opens a file by
// the bytes of its name.
//
// SystemFiles gathers the calls a run makes, so that the driver can run over
// a test double just as well.
#pragma once

#include <cstdint>
#include <cstdio>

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

// A character of a file name, as the command line gives it: UTF-16 on
// Windows, so that a name reaches the system exactly and at any length.
using PathChar = wchar_t;

} // namespace converter

#else // POSIX

#include <sys/types.h>

// Every file size and offset, and every inode number, in full (the build's
// _FILE_OFFSET_BITS=64 on 32-bit systems).
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "a POSIX build needs 64-bit file offsets and inode numbers");

namespace converter {

using HANDLE = void*;
using DWORD = std::uint32_t;
using BOOL = std::int32_t;

// A byte of a file name, as the command line gives it.
using PathChar = char;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// A handle is a file descriptor; -1 is none.
// NOLINTNEXTLINE(performance-no-int-to-ptr): a descriptor in a handle, never dereferenced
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

} // namespace converter

#endif

// The calls each platform's file backend (posix.cpp, win32.cpp)
// provides, with the meaning the driver relies on.
namespace converter::system_calls {

// Readies the process for a run, before anything else, and gives the stream
// the console's messages go to. On POSIX systems a closed standard descriptor
// is opened on /dev/null, a broken pipe or the file-size limit is made a
// write error instead of a signal, and the console is standard output written
// through WriteFile, which waits for a pipe that another process made
// non-blocking. On Windows, standard output as it is.
std::FILE* start_run() noexcept;

#ifdef _WIN32
using ::CreateFileW;
#else
// Opens what the programs ask for: GENERIC_READ with OPEN_EXISTING, and
// GENERIC_WRITE with CREATE_ALWAYS, with share mode 0, which holds the file
// against every other opener, this process included; an existing output is
// cut only once it is known to be openable.
HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) noexcept;
#endif
// Reads up to the request; TRUE with a count of 0 is the end of the input. A
// pipe ends when its writer closes it: an empty message on the way is not the end.
BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              OVERLAPPED* lpOverlapped) noexcept;
// Writes every byte, going on after short and interrupted writes; a file that
// takes nothing is full.
BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               OVERLAPPED* lpOverlapped) noexcept;

#ifdef _WIN32
using ::CloseHandle;
using ::GetLastError;
#else
// FALSE when the system reports an error of the file on closing it.
BOOL CloseHandle(HANDLE hObject) noexcept;
// The errno value of the last call that failed.
DWORD GetLastError() noexcept;
#endif

} // namespace converter::system_calls

namespace converter {

// The platform's file calls, as the driver makes them.
struct SystemFiles {
#ifdef _WIN32
    static HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                              DWORD disposition, DWORD flags, HANDLE template_file) noexcept
    {
        return system_calls::CreateFileW(name, access, share, security, disposition, flags, template_file);
    }
#else
    static HANDLE CreateFileA(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                              DWORD disposition, DWORD flags, HANDLE template_file) noexcept
    {
        return system_calls::CreateFileA(name, access, share, security, disposition, flags, template_file);
    }
#endif
    static BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped) noexcept
    {
        return system_calls::ReadFile(file, buffer, size, read, overlapped);
    }
    static BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written, OVERLAPPED* overlapped) noexcept
    {
        return system_calls::WriteFile(file, buffer, size, written, overlapped);
    }
    static BOOL CloseHandle(HANDLE file) noexcept { return system_calls::CloseHandle(file); }
    static DWORD GetLastError() noexcept { return system_calls::GetLastError(); }
};

} // namespace converter
