// An overlay's layers from its options (overlay_options.hpp).
#include "overlay_options.hpp"

#include "mount_table.hpp"

#include <cstring>

namespace converter::storage {
namespace {

bool starts_with(const char* text, const char* start) { return std::strncmp(text, start, std::strlen(start)) == 0; }

} // namespace

// The string is only read here. Call this before OverlayLayers walks the same string, since that
// overwrites commas with '\0' and would hide later options. If the setting is repeated, the last
// one wins.
bool overlay_metacopy(const char* options, bool by_default) noexcept
{
    bool metacopy = by_default;
    for (const char* option = options; option != nullptr;) {
        // A comma or the end must follow, so a longer value that merely begins with "on" does not
        // match.
        if (starts_with(option, "metacopy=on,") || std::strcmp(option, "metacopy=on") == 0) metacopy = true;
        if (starts_with(option, "metacopy=off,") || std::strcmp(option, "metacopy=off") == 0) metacopy = false;
        option = std::strchr(option, ',');
        if (option != nullptr) ++option;
    }
    return metacopy;
}

// Skips options that name no layer. The flags are set afresh for each option, so data_only_ from
// one list never reaches the next.
bool OverlayLayers::start_option() noexcept
{
    while (options_ != nullptr) {
        char* const option = options_;
        char* const comma = std::strchr(option, ',');
        if (comma != nullptr) *comma = '\0';
        options_ = comma != nullptr ? comma + 1 : nullptr;
        list_ = starts_with(option, "lowerdir=");
        data_only_ = starts_with(option, "datadir+=");
        upper_ = starts_with(option, "upperdir=");
        char* const value = std::strchr(option, '=');
        if (value != nullptr && (list_ || upper_ || data_only_ || starts_with(option, "lowerdir+="))) {
            unescape_mount_text(value + 1);
            names_ = value + 1;
            return true;
        }
    }
    return false;
}

bool OverlayLayers::next(OverlayLayer& layer) noexcept
{
    for (;;) {
        if (names_ == nullptr && !start_option()) return false;
        // One name, a backslash's escape undone; a colon ends it in a list.
        char* const name = names_;
        // Unescaping in place is safe because `to` never passes `from`: "a\:b:c" yields "a:b" and
        // leaves "c".
        char* to = name;
        for (char* from = name;; ++from) {
            if (*from == '\\' && from[1] != '\0') {
                *to++ = *++from;
            } else if (*from == '\0' || (list_ && *from == ':')) {
                // Set before the '\0' is written, which may overwrite the colon tested here and
                // lose the remaining names.
                names_ = *from == '\0' ? nullptr : from + 1;
                *to = '\0'; // where no escape was undone, `from` itself
                break;
            } else {
                *to++ = *from;
            }
        }
        // In "/a::/d" the empty name between the colons is skipped, and "/d" comes out as data
        // only.
        if (name[0] == '\0' && list_) {
            data_only_ = true; // "::"
            continue;
        }
        layer = {name, data_only_, upper_};
        return true;
    }
}

} // namespace converter::storage
