// open_shared FILE: opens FILE as other programs may while a run holds it:
// for reading, for writing and for deletion, each with every sharing such a
// program may offer (read, write, delete, all three), one open at a time. For
// each it prints a line "ACCESS SHARING RESULT": RESULT is 0 when the open
// succeeded (the handle is closed at once), otherwise the code GetLastError
// gave (32 for a sharing violation). It never creates, cuts or deletes FILE.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: open_shared FILE\n");
        return 2;
    }
    const struct {
        const char* name;
        DWORD access;
    } accesses[] = {{"read", GENERIC_READ}, {"write", GENERIC_WRITE}, {"delete", DELETE}};
    const struct {
        const char* name;
        DWORD share;
    } sharings[] = {{"read", FILE_SHARE_READ},
                    {"write", FILE_SHARE_WRITE},
                    {"delete", FILE_SHARE_DELETE},
                    {"all", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}};
    for (const auto& access : accesses) {
        for (const auto& sharing : sharings) {
            const HANDLE file = CreateFileW(argv[1], access.access, sharing.share, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
            const DWORD result = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
            if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
            std::printf("%s %s %lu\n", access.name, sharing.name, static_cast<unsigned long>(result));
        }
    }
    return 0;
}
