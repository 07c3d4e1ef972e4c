// One run of quarlin or varnock: the argument check, the opening of both
// files, the byte-by-byte conversion, the console messages and the closing.
// Written against a file layer `Files` (FileLayer, or a test double) so that
// the per-byte calls are inlined.
#pragma once

#include "file_api.hpp"
#include "value_text.hpp"

#include <cstdio>

namespace converter {

enum boolean : std::int32_t { false_ = 0, true_ = 1, off = 0, on = 1 };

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

// Inlined into the program's main, so that the file layer's buffer positions
// stay in registers through the loop.
template <class Files>
[[gnu::always_inline]] inline int run(int argc, char* argv[], const Variant& row, Files& files, std::FILE* out = stdout)
{
    HANDLE hInFile;
    HANDLE hOutFile;
    unsigned char ch;
    char chx[kValueTextSize];
    DWORD bytesRead;
    DWORD bytesWritten;
    BOOL bFileRead;
    DWORD dwError;
    std::int32_t _eof = false_;

    if (argc != 3) {
        for (const char* line : row.usage_lines) console::write_line(out, line);
        return 0;
    }

    hInFile = files.CreateFileA(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (hInFile == INVALID_HANDLE_VALUE) {
        console::write_line(out, "create Error InFile");
        return 0;
    }

    hOutFile = files.CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (hOutFile == INVALID_HANDLE_VALUE) {
        console::write_line(out, "create Error OutFile");
        files.CloseHandle(hInFile);
        return 0;
    }

    const ValueTextTable value_texts(row.value_format);
    do {
        bFileRead = files.ReadFile(hInFile, &ch, 1, &bytesRead, nullptr);
        if (bFileRead && bytesRead == 0) {
            // "Source eof" promises that every value text reached the output.
            if (!files.FlushFileBuffers(hOutFile)) {
                console::write_failure(out, files.GetLastError(), "Write error");
                break;
            }
            console::write_line(out, "Source eof");
            _eof = true_;
        } else if (!bFileRead) {
            dwError = files.GetLastError();
            // The output keeps the value texts of every byte read before the failure.
            if (!files.FlushFileBuffers(hOutFile)) {
                console::write_failure(out, files.GetLastError(), "Write error");
                break;
            }
            console::write_failure(out, dwError, "Read error");
            break;
        } else {
            const DWORD length = value_texts.render(ch, chx);
            if (!files.WriteFile(hOutFile, chx, length, &bytesWritten, nullptr)) {
                console::write_failure(out, files.GetLastError(), "Write error");
                break;
            }
        }
    } while (_eof == false_);

    files.CloseHandle(hInFile);
    files.CloseHandle(hOutFile);
    return 0;
}

} // namespace converter
