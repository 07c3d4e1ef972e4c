// The names of the handle-based file interface the driver is written against:
// handles, truth values, 32-bit codes and the flags of CreateFileA. The
// operations themselves are members of a file layer (file_layer.hpp, or a test
// double), so that the driver can run over either.
//
// This header never meets the platform's own definitions of these names: the
// Win32 backend includes the system headers in its own translation unit only.
#pragma once

#include <cstdint>

namespace converter {

using HANDLE = void*;
using DWORD = std::uint32_t;
using BOOL = std::int32_t;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

// Access rights.
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;

// Creation dispositions.
inline constexpr DWORD CREATE_ALWAYS = 2; // create, or cut an existing file to zero
inline constexpr DWORD OPEN_EXISTING = 3; // open, never create

// Attributes and flags.
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080u;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;

} // namespace converter
