// The arguments of a Windows program, each name exactly as it was given or
// not at all.
//
// The runtime's narrow arguments are made from the wide command line with the
// code page's best fit, which puts a look-alike in place of a character the
// code page lacks ("Łódź" becomes "Lódz", a fullwidth "ａ" becomes "a"), and
// the program would open another file than the one named. Here each argument
// is converted from the wide command line to the active code page with no
// best fit; one that does not convert exactly becomes a null entry, which the
// file layer refuses to open (system_calls::CreateFileA), so its open reports the
// usual message and no file is touched. The count stays that of the arguments
// as given.
//
// With the application manifest the active code page is UTF-8 (Windows 10
// version 1903 and later), and every name converts exactly.
#pragma once

#ifdef _WIN32

#include <optional>
#include <string>
#include <vector>

namespace converter {

// `wide` in the code page `code_page`, character for character, or nothing
// when one of its characters has no exact equivalent there (or, in UTF-8, is
// half of a surrogate pair).
std::optional<std::string> exact_narrow(const wchar_t* wide, unsigned code_page);

class ExactArguments {
public:
    // This process's arguments, in the active code page; `runtime_argc` is the
    // runtime's count of them, used only if the system cannot parse the
    // command line (out of memory), and then every name is refused.
    explicit ExactArguments(int runtime_argc);
    // The arguments of `command_line`, parsed as Windows parses a command line,
    // in `code_page`.
    ExactArguments(const wchar_t* command_line, unsigned code_page, int fallback_argc = 0);
    ExactArguments(const ExactArguments&) = delete;
    ExactArguments& operator=(const ExactArguments&) = delete;

    int argc() const { return static_cast<int>(names_.size()); }
    // argc() entries, a null one for each name that has no exact equivalent,
    // then a null end.
    char** argv() { return argv_.data(); }

private:
    std::vector<std::optional<std::string>> names_;
    std::vector<char*> argv_;
};

} // namespace converter

#endif
