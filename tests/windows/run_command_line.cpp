// run_command_line PROGRAM HEX: starts PROGRAM with exactly the command line
// whose UTF-8 bytes HEX spells in hexadecimal digits (so that no quoting of
// this program's own arguments gets in the way), with this program's standard
// handles, waits for it and ends with its exit status.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

int digit(wchar_t c)
{
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// The bytes HEX spells, or false if it spells none.
bool decode(const wchar_t* hex, std::string& bytes)
{
    const std::size_t length = std::wcslen(hex);
    if (length % 2 != 0) return false;
    for (std::size_t i = 0; i < length; i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return true;
}

// A standard handle the child can inherit.
HANDLE inheritable(DWORD which)
{
    HANDLE copy = nullptr;
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return handle;
    DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
    return copy;
}

} // namespace

int wmain(int argc, wchar_t* argv[])
{
    std::string utf8;
    if (argc != 3 || !decode(argv[2], utf8)) {
        std::fprintf(stderr, "usage: run_command_line PROGRAM HEX\n");
        return 2;
    }
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                         nullptr, 0);
    std::wstring command_line(static_cast<std::size_t>(size), L'\0');
    if (!utf8.empty() && (size <= 0 || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                                           static_cast<int>(utf8.size()), command_line.data(),
                                                           size) != size)) {
        std::fprintf(stderr, "run_command_line: HEX is not UTF-8\n");
        return 2;
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritable(STD_INPUT_HANDLE);
    startup.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
    startup.hStdError = inheritable(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line: it is a copy of our own.
    if (!CreateProcessW(argv[1], command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        std::fprintf(stderr, "run_command_line: CreateProcessW failed: %lu\n", GetLastError());
        return 2;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 2;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
