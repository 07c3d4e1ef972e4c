// The names of a Windows run, exactly or not at all: the conversion of a wide
// name to a code page with no best fit, the arguments made from a command
// line, and a run given a name without an exact equivalent, which must open
// nothing. The code page is given, so the cases hold whatever Wine's or the
// system's own is. Prints each failure; exit status 1 if any.
#include "converter/arguments.hpp"
#include "converter/driver.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

// Raised by check alone; main turns it into the last line printed and the exit status.
int failures = 0;

// Reports and carries on, so one run lists all its failures. It doesn't stop the caller, which is
// why later checks on argv repeat the argc test before they index it.
void check(bool ok, const std::string& what)
{
    if (ok) return;
    ++failures;
    std::printf("FAILED: %s\n", what.c_str());
}

// Gives the bytes in hexadecimal, so that a failure reads the same whatever code page the console
// has: "a.t" becomes "61 2E 74 ". An empty name gives an empty text, distinct from "(refused)".
std::string shown(const std::optional<std::string>& narrow)
{
    if (!narrow) return "(refused)";
    std::string text;
    for (unsigned char c : *narrow) {
        // Two digits, a space and the terminator fill the four bytes. The loop variable is
        // unsigned so that \xE9 prints as E9 and not as a sign-extended int, which would not fit.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X ", c);
        text += hex;
    }
    return text;
}

struct Conversion {
    const char* label;
    unsigned code_page;
    const wchar_t* wide;
    std::optional<std::string> narrow; // nullopt: refused
};

void conversions()
{
    const Conversion table[] = {
        {"ASCII in 1252", 1252, L"data.bin", "data.bin"},
        {"Latin-1 letter in 1252", 1252, L"caf\u00E9.bin", "caf\xE9.bin"},
        {"euro sign in 1252", 1252, L"\u20AC", "\x80"},
        {"a question mark, the default character itself", 1252, L"why?.txt", "why?.txt"},
        {"Polish letters beside their look-alikes in 1252", 1252, L"\u0141\u00F3d\u017A.bin", std::nullopt},
        {"fullwidth a in 1252", 1252, L"\uFF41.txt", std::nullopt},
        {"fullwidth backslash in 1252", 1252, L"..\uFF3Cvictim", std::nullopt},
        {"Cyrillic in 1252", 1252, L"\u0434\u0430\u043D\u043D\u044B\u0435.bin", std::nullopt},
        {"emoji in 1252", 1252, L"\U0001F4E6.bin", std::nullopt},
        {"Cyrillic in 1251", 1251, L"\u0434\u0430.bin", "\xE4\xE0.bin"},
        {"Polish letters in UTF-8", CP_UTF8, L"\u0141\u00F3d\u017A", "\xC5\x81\xC3\xB3" "d\xC5\xBA"},
        {"emoji in UTF-8", CP_UTF8, L"\U0001F4E6", "\xF0\x9F\x93\xA6"},
        {"unpaired high surrogate in UTF-8", CP_UTF8, L"a\xD83D" L"b", std::nullopt},
        {"unpaired low surrogate in UTF-8", CP_UTF8, L"\xDCA6", std::nullopt},
        {"unpaired surrogate in 1252", 1252, L"\xD83D", std::nullopt},
    };
    for (const Conversion& c : table) {
        // An empty optional equals only another empty one, so a refusal can't match a converted
        // name, not even an empty one.
        const std::optional<std::string> narrow = converter::exact_narrow(c.wide, c.code_page);
        check(narrow == c.narrow, std::string(c.label) + ": got " + shown(narrow) + ", expected " + shown(c.narrow));
    }
}

void arguments()
{
    {
        converter::ExactArguments args(L"varnock.exe in \uFF41.txt", 1252);
        char** argv = args.argv();
        check(args.argc() == 3, "the count of three arguments");
        check(args.argc() == 3 && std::string(argv[1]) == "in", "an exact name is kept");
        // The refused name keeps its place and its count. Dropping it would shift later arguments,
        // and an output name could then be taken for the input.
        check(args.argc() == 3 && argv[2] == nullptr && argv[3] == nullptr,
              "a name without an exact equivalent is a null entry, then the null end");
    }
    {
        // The quotes are removed and the space inside them does not split the name. The refused
        // name at index 1 leaves index 2 as it was.
        converter::ExactArguments args(L"quarlin.exe \"\u0141\u00F3d\u017A.bin\" \"my out.dec\" more", 1252);
        check(args.argc() == 4, "quoted arguments, one refused, all counted");
        check(args.argc() == 4 && args.argv()[1] == nullptr && std::string(args.argv()[2]) == "my out.dec",
              "the refused name and the quoted one");
    }
    {
        converter::ExactArguments args(L"varnock.exe \u0141\u00F3d\u017A.bin \U0001F4E6.hex", CP_UTF8);
        check(args.argc() == 3 && args.argv()[1] && args.argv()[2] &&
                  std::string(args.argv()[2]) == "\xF0\x9F\x93\xA6.hex",
              "in UTF-8 every name converts");
    }
    // Cleared first so that an error left by an earlier call can't satisfy the check below. The &&
    // there runs CreateFileA before GetLastError.
    SetLastError(0);
    check(converter::SystemFiles::CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                              nullptr) == INVALID_HANDLE_VALUE &&
              GetLastError() == ERROR_NO_UNICODE_TRANSLATION,
          "the file layer refuses a null name");
}

// A file of a fresh folder, named in UTF-16.
void write_file(const std::wstring& name, const std::string& content)
{
    // CREATE_ALWAYS empties an existing file. The share mode is 0, so the handle must be closed
    // before the converter can open the same file.
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    // The && keeps WriteFile from being called on an invalid handle. The pointer to written may
    // not be null here, as no OVERLAPPED is passed.
    check(file != INVALID_HANDLE_VALUE && WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written,
                                                    nullptr),
          "writing a fixture");
    CloseHandle(file);
}

// Yields nullopt if the file can't be opened and "" if it is empty, so runs() can tell a file that
// was not made from one without content.
std::optional<std::string> read_file(const std::wstring& name)
{
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    char buffer[256];
    // At the end of a file ReadFile succeeds with a count of 0, so the loop has to test got as
    // well as the result.
    DWORD got = 0;
    std::string content;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) content.append(buffer, got);
    CloseHandle(file);
    return content;
}

// Runs the hexadecimal program on a command line in code page 1252 and
// returns its console text.
std::string run_1252(const wchar_t* command_line)
{
    converter::ExactArguments args(command_line, 1252);
    // "w+" drops the text of the previous run and lets the same stream be read back; "b" keeps
    // "\n" from being written as "\r\n".
    std::FILE* console = std::fopen("console.txt", "w+b");
    if (console == nullptr) return "(no console file)";
    converter::SystemFiles files;
    converter::run(args.argc(), args.argv(), converter::kHexadecimal, files, console);
    std::string text;
    // A stream opened for update needs a reposition between writing and reading; this also returns
    // to the start of the text.
    std::rewind(console);
    // c is an int so that a byte of 0xFF is not mistaken for EOF.
    for (int c; (c = std::fgetc(console)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(console);
    return text;
}

// Where a best fit would have given "a.txt" and "Lodz.bin", the run opens
// nothing: the look-alikes keep their content and no file is made.
void runs()
{
    write_file(L"in", "AB");
    write_file(L"a.txt", "keep");
    write_file(L"L\u00F3dz.bin", "look-alike");

    check(run_1252(L"varnock.exe in \uFF41.txt") == "create Error OutFile\n", "a lossy output name is refused");
    check(read_file(L"a.txt") == std::optional<std::string>("keep"), "the output's look-alike keeps its content");
    check(!read_file(L"\uFF41.txt"), "no output is made under the exact name");

    check(run_1252(L"varnock.exe \u0141\u00F3d\u017A.bin out") == "create Error InFile\n", "a lossy input name is refused");
    // This has to come before the last run, which does make "out".
    check(!read_file(L"out"), "no output is made after a refused input");
    check(read_file(L"L\u00F3dz.bin") == std::optional<std::string>("look-alike"), "the input's look-alike is untouched");

    // The control case: the same input and code page succeed once both names are exact, so the
    // refusals above come from the names. 'A' is 0x41 and 'B' is 0x42.
    check(run_1252(L"varnock.exe in out") == "Source eof\n", "exact names still convert");
    check(read_file(L"out") == std::optional<std::string>("41 42 "), "the output of exact names");
}

} // namespace

int main()
{
    // The runs work in a fresh folder under the temporary folder.
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process id keeps runs at the same time apart. CreateDirectoryW fails if the folder
    // exists, so the cases don't start among files left by another run.
    const std::wstring folder = std::wstring(temp) + L"qv-arguments-" + std::to_wstring(GetCurrentProcessId());
    if (!CreateDirectoryW(folder.c_str(), nullptr) || !SetCurrentDirectoryW(folder.c_str())) {
        std::printf("FAILED: no folder to work in\n");
        return 1;
    }

    conversions();
    arguments();
    runs();

    // RemoveDirectoryW removes only an empty folder, so a new fixture or output in runs() must be
    // added to this list. The fullwidth name is there in case a failing run made it; deleting a
    // missing file merely fails.
    for (const wchar_t* name : {L"in", L"a.txt", L"L\u00F3dz.bin", L"out", L"console.txt", L"\uFF41.txt"}) {
        DeleteFileW(name);
    }
    // Windows won't remove a folder that is the current directory of a process, so the run steps
    // out of it first.
    SetCurrentDirectoryW(temp);
    RemoveDirectoryW(folder.c_str());
    // The first format has no conversion, and printf ignores the surplus argument.
    std::printf(failures == 0 ? "exact names: all cases passed\n" : "exact names: %d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
