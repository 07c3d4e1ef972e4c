// One run of quarlin or varnock: the argument check, the opening of both
// files, the conversion a block at a time, the closing and the console
// messages. Written against a set of file calls `Files` (SystemFiles, or a
// test double).
#pragma once

#include "render/block_render.hpp"
#include "files/api.hpp"
#include "render/value_text.hpp"

#include <cstdio>

namespace converter {

enum boolean : std::int32_t { false_ = 0, true_ = 1, off = 0, on = 1 };

// The bytes one read asks for; their value texts go out in one write.
inline constexpr DWORD kBlockSize = 128 * 1024;

namespace console {

// The line writer: the text, then exactly one line end.
inline void write_line(std::FILE* out, const char* text)
{
    std::fputs(text, out);
    std::fputc('\n', out);
}

// Ends a conversion at a failed read or write: the error code on a line of
// its own, then the message with no line end.
inline void write_failure(std::FILE* out, DWORD dwError, const char* message)
{
    std::fprintf(out, "%i \n", static_cast<int>(dwError));
    std::fprintf(out, "%s", message);
}

} // namespace console

// Opens a file by its name as the command line gave it: CreateFileW for the
// UTF-16 names of Windows, CreateFileA for the bytes of a POSIX name.
template <class Files>
HANDLE create_file(Files& files, const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE template_file)
{
    return files.CreateFileA(name, access, share, security, disposition, flags, template_file);
}

template <class Files>
HANDLE create_file(Files& files, const wchar_t* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE template_file)
{
    return files.CreateFileW(name, access, share, security, disposition, flags, template_file);
}

template <class Files = SystemFiles>
int run(int argc, PathChar* argv[], const Variant& row, Files& files, std::FILE* out = stdout)
{
    // A block of input and the value texts of its bytes; fixed in size, so a
    // run never asks for memory it might not get.
    alignas(64) static unsigned char ch[kBlockSize];
    alignas(64) static char chx[rendered_capacity(kBlockSize)];

    HANDLE hInFile;
    HANDLE hOutFile;
    DWORD bytesRead;
    DWORD bytesWritten;
    BOOL bFileRead;
    DWORD dwError = 0;
    const char* failure = nullptr; // "Read error" or "Write error", once one happened
    std::int32_t _eof = false_;

    if (argc != 3) {
        for (const char* line : row.usage_lines) console::write_line(out, line);
        return 0;
    }

    hInFile = create_file(files, argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (hInFile == INVALID_HANDLE_VALUE) {
        console::write_line(out, "create Error InFile");
        return 0;
    }

    hOutFile = create_file(files, argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (hOutFile == INVALID_HANDLE_VALUE) {
        console::write_line(out, "create Error OutFile");
        files.CloseHandle(hInFile);
        return 0;
    }

    const RenderBlock render = chosen_renderer()(row.base);
    do {
        bFileRead = files.ReadFile(hInFile, ch, kBlockSize, &bytesRead, nullptr);
        if (bFileRead && bytesRead == 0) {
            _eof = true_;
        } else if (!bFileRead) {
            dwError = files.GetLastError();
            failure = "Read error";
        } else {
            const auto length = static_cast<DWORD>(render(ch, bytesRead, chx));
            if (!files.WriteFile(hOutFile, chx, length, &bytesWritten, nullptr)) {
                // The output keeps what was written before the failure; nothing more.
                dwError = files.GetLastError();
                failure = "Write error";
            }
        }
    } while (_eof == false_ && failure == nullptr);

    files.CloseHandle(hInFile);
    // Closing the output can be where a file system reports that its data did
    // not reach the disk: then no success, and no read error either, is shown.
    if (!files.CloseHandle(hOutFile)) {
        dwError = files.GetLastError();
        failure = "Write error";
    }

    if (failure != nullptr) {
        console::write_failure(out, dwError, failure);
    } else {
        console::write_line(out, "Source eof");
    }
    return 0;
}

// A program's whole run, over the platform's own file calls, on the arguments
// the C runtime gives its entry point: on Windows its wide ones (wmain), so
// that the count is the runtime's and every name reaches the system exactly
// as typed.
inline int run_program(int argc, PathChar* argv[], const Variant& row)
{
    std::FILE* const console = system_calls::start_run();
    SystemFiles files;
    return run(argc, argv, row, files, console);
}

} // namespace converter
