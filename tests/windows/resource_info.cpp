// resource_info FILE: prints the version information of FILE as the system
// reads it (GetFileVersionInfo), one "Name=value" line per string of its first
// translation and the fixed file and product versions, then "Manifest:" and
// its application manifest as stored. Values are printed in UTF-8.
#include <windows.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

namespace {

// Passing -1 as the length makes the converter count the terminating null too, so pop_back drops
// it: a lone U+00E9 gives size 3 and a two-byte result. A failed conversion gives an empty string.
std::string utf8(const wchar_t* wide)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return "";
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
    text.pop_back();
    return text;
}

// Reads the argument in the ANSI code page, the encoding in which main receives it. The buffer
// holds at least one character even when the size query fails, so that pop_back always has one to
// remove; the result is then empty.
std::wstring wide(const char* narrow)
{
    const int size = MultiByteToWideChar(CP_ACP, 0, narrow, -1, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
    MultiByteToWideChar(CP_ACP, 0, narrow, -1, text.data(), size);
    text.pop_back();
    return text;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: resource_info FILE\n");
        return 2;
    }
    // Text mode would turn each line feed into CR LF and so alter the manifest's bytes.
    _setmode(_fileno(stdout), _O_BINARY);
    const std::wstring file = wide(argv[1]);

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    std::vector<unsigned char> info(size);
    // A size of zero stops the test before the second call, so GetLastError reports on whichever
    // step failed.
    if (size == 0 || !GetFileVersionInfoW(file.c_str(), 0, size, info.data())) {
        std::fprintf(stderr, "no version information: %lu\n", GetLastError());
        return 1;
    }
    struct Translation {
        WORD language;
        WORD code_page;
    };
    // VerQueryValueW sets this, value and fixed to point into info, which must outlive them and
    // stay unresized.
    Translation* translation = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) ||
        length < sizeof(Translation)) {
        std::fprintf(stderr, "no translation\n");
        return 1;
    }
    std::printf("Translation=%04X%04X\n", translation->language, translation->code_page);
    for (const wchar_t* name : {L"FileDescription", L"FileVersion", L"InternalName", L"LegalCopyright",
                                L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
        wchar_t path[128];
        // Language 0x0409 with code page 0x04B0 gives \StringFileInfo\040904b0\FileVersion for
        // that name. The longest name makes 41 characters, well within the buffer.
        swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language, translation->code_page, name);
        wchar_t* value = nullptr;
        UINT chars = 0;
        // A string the file lacks is left out of the output and is no error.
        if (VerQueryValueW(info.data(), path, reinterpret_cast<void**>(&value), &chars) && value != nullptr) {
            std::printf("%s=%s\n", utf8(name).c_str(), utf8(value).c_str());
        }
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed != nullptr) {
        // Each DWORD packs two parts, the high word first: 0x00010002 and 0x00030004 print as
        // 1.2.3.4.
        std::printf("FixedFileVersion=%u.%u.%u.%u\n", unsigned{HIWORD(fixed->dwFileVersionMS)}, unsigned{LOWORD(fixed->dwFileVersionMS)},
                    unsigned{HIWORD(fixed->dwFileVersionLS)}, unsigned{LOWORD(fixed->dwFileVersionLS)});
        std::printf("FixedProductVersion=%u.%u.%u.%u\n", unsigned{HIWORD(fixed->dwProductVersionMS)},
                    unsigned{LOWORD(fixed->dwProductVersionMS)}, unsigned{HIWORD(fixed->dwProductVersionLS)},
                    unsigned{LOWORD(fixed->dwProductVersionLS)});
    }

    // Mapped as data, the file runs none of its code. A null from any step here passes down to
    // loaded, so one check covers all three.
    const HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    const HRSRC manifest = module ? FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) : nullptr;
    const HGLOBAL loaded = manifest ? LoadResource(module, manifest) : nullptr;
    if (loaded == nullptr) {
        std::fprintf(stderr, "no application manifest: %lu\n", GetLastError());
        return 1;
    }
    std::printf("Manifest:\n");
    // The length comes from the resource itself, as its data need not end in a null.
    std::fwrite(LockResource(loaded), 1, SizeofResource(module, manifest), stdout);
    return 0;
}
