// The arguments of a Windows program, each name exactly as it was given or
// not at all (see arguments.hpp).
#include "arguments.hpp"
#include "file_api.hpp" // the system's headers, as the rest of the converter includes them

#include <shellapi.h>

namespace converter {

std::optional<std::string> exact_narrow(const wchar_t* wide, unsigned code_page)
{
    // UTF-8 holds every character: only a lone half of a surrogate pair has no
    // equivalent, and WC_ERR_INVALID_CHARS refuses it. UTF-8 takes neither
    // WC_NO_BEST_FIT_CHARS nor a used-default flag (the call would fail).
    // Any other code page: no best fit, and a default character used for any
    // character means the name is not exact.
    const bool utf8 = code_page == CP_UTF8;
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL used_default = FALSE;
    BOOL* const used_default_out = utf8 ? nullptr : &used_default;

    const int size = ::WideCharToMultiByte(code_page, flags, wide, -1, nullptr, 0, nullptr, used_default_out);
    if (size <= 0 || used_default) return std::nullopt;
    std::string narrow(static_cast<std::size_t>(size), '\0');
    if (::WideCharToMultiByte(code_page, flags, wide, -1, narrow.data(), size, nullptr, used_default_out) != size ||
        used_default) {
        return std::nullopt;
    }
    narrow.pop_back(); // the terminating null, converted with the rest
    return narrow;
}

ExactArguments::ExactArguments(int runtime_argc) : ExactArguments(::GetCommandLineW(), ::GetACP(), runtime_argc) {}

ExactArguments::ExactArguments(const wchar_t* command_line, unsigned code_page, int fallback_argc)
{
    int count = 0;
    wchar_t** const wide = ::CommandLineToArgvW(command_line, &count);
    if (wide != nullptr) {
        names_.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) names_.push_back(exact_narrow(wide[i], code_page));
        ::LocalFree(wide);
    } else {
        names_.resize(static_cast<std::size_t>(fallback_argc > 0 ? fallback_argc : 0));
    }
    argv_.reserve(names_.size() + 1);
    for (auto& name : names_) argv_.push_back(name ? name->data() : nullptr);
    argv_.push_back(nullptr);
}

} // namespace converter
