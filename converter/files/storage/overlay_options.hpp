// An overlay's layers, read from its options as the mount table shows them:
// "lowerdir=a:b" (a colon within a name written "\:", and "::" before layers
// that hold data only), "lowerdir+=a", "datadir+=a", "upperdir=a", each with
// the mount table's escapes. A parser of the text alone.
#pragma once

namespace converter::storage {

// Whether an overlay copies only the attributes of a file up when they
// change (metacopy=on), or, where its options do not say, `by_default`.
bool overlay_metacopy(const char* options, bool by_default) noexcept;

// One layer as the options name it.
struct OverlayLayer {
    const char* name = "";
    bool data_only = false; // holds only the data of files of the layers above (metacopy)
    bool upper = false;     // the layer new and changed files are written to
};

// The layers of an option string, one at a time, in the order it names
// them. The string is changed where it stands: each name ends in '\0' there.
class OverlayLayers {
public:
    explicit OverlayLayers(char* options) noexcept : options_(options) {}
    // The next layer; false after the last.
    bool next(OverlayLayer& layer) noexcept;

private:
    bool start_option() noexcept;

    char* options_;          // the options not looked at yet, or nullptr
    char* names_ = nullptr;  // the rest of the option being read, or nullptr
    bool list_ = false;      // a lowerdir list, whose names a colon parts
    bool data_only_ = false;
    bool upper_ = false;
};

} // namespace converter::storage
