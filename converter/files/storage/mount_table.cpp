// The mount table (mount_table.hpp).
#include "mount_table.hpp"

#include "../posix_calls.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace converter::storage {
namespace {

// Cuts `text` at its first space: the rest after it, or nullptr where there is none.
char* cut_field(char* text)
{
    char* const space = std::strchr(text, ' ');
    if (space == nullptr) return nullptr;
    *space = '\0';
    return space + 1;
}

// The mount's number, the first field, and where the third, its device,
// starts: read without splitting the line, and without sscanf, as every line
// of a table of thousands is.
const char* mount_number_of_line(const char* line, std::uint64_t& mount)
{
    char* end = nullptr;
    if (line[0] < '0' || line[0] > '9') return nullptr;
    mount = std::strtoull(line, &end, 10);
    if (*end != ' ' || end[1] < '0' || end[1] > '9') return nullptr;
    std::strtoull(end + 1, &end, 10); // its parent's
    return *end == ' ' ? end + 1 : nullptr;
}

bool mount_of_line(const char* line, std::uint64_t& mount, dev_t& device)
{
    const char* const device_field = mount_number_of_line(line, mount);
    return device_field != nullptr && posix::device_number_of(device_field, device);
}

// Whether `line` is the line of the mount numbered `mount`, or of the device
// `device` where `mount` is 0; if so, `found` holds its fields. The device is
// read only where it decides, or where the line is the one sought.
bool line_of(char* line, std::uint64_t mount, dev_t device, MountLine& found)
{
    std::uint64_t number = 0;
    dev_t shown = 0;
    const char* const device_field = mount_number_of_line(line, number);
    if (device_field == nullptr || (mount != 0 && number != mount)) return false;
    if (!posix::device_number_of(device_field, shown) || (mount == 0 && shown != device)) return false;
    // A line without all its fields is the mount's all the same: nothing is known beneath it.
    if (!parse_mount_line(line, found)) found = MountLine{number, shown};
    return true;
}

// The lines of a table, one at a time, read a part at a time into `room`;
// a line longer than `room` is passed over, and that is said.
class TableLines {
public:
    TableLines(int fd, std::span<char> room) noexcept : fd_(fd), room_(room) {}

    // The next whole line, its line end cut off; nullptr after the last, or
    // where the table cannot be read (error()). A last line without a line
    // end is none.
    char* next() noexcept
    {
        for (;;) {
            char* const start = room_.data() + begin_;
            char* const line_end = static_cast<char*>(std::memchr(start, '\n', end_ - begin_));
            if (line_end != nullptr) {
                *line_end = '\0';
                begin_ = static_cast<std::size_t>(line_end + 1 - room_.data());
                const bool rest_passed_over = passing_over_;
                passing_over_ = false; // the next line is read from its start
                if (!rest_passed_over) return start;
            } else if (!read_more()) {
                return nullptr;
            }
        }
    }
    // The errno value of a read that failed, or 0.
    int error() const noexcept { return error_; }
    // Whether a line longer than the room was passed over.
    bool passed_over() const noexcept { return passed_over_; }

private:
    // Keeps the start of a line not yet whole at the start of the room, or,
    // where it fills the room, passes over the rest of it; then reads more
    // after it. False at the end of the table, or where it cannot be read.
    bool read_more() noexcept
    {
        std::size_t kept = end_ - begin_;
        if (kept == room_.size()) {
            passing_over_ = passed_over_ = true;
            kept = 0;
        } else {
            std::memmove(room_.data(), room_.data() + begin_, kept);
        }
        begin_ = 0;
        end_ = kept;
        const ssize_t n = posix::retry_interrupted([this] { return ::read(fd_, room_.data() + end_, room_.size() - end_); });
        if (n < 0) error_ = errno;
        if (n <= 0) return false;
        end_ += static_cast<std::size_t>(n);
        return true;
    }

    int fd_;
    std::span<char> room_;
    std::size_t begin_ = 0; // the room holds what is read from `begin_` up to `end_`
    std::size_t end_ = 0;
    bool passing_over_ = false; // the rest of a line longer than the room is being read
    bool passed_over_ = false;
    int error_ = 0;
};

} // namespace

void unescape_mount_text(char* text) noexcept
{
    char* to = text;
    for (const char* from = text; *from != '\0'; ++from) {
        if (from[0] == '\\' && from[1] >= '0' && from[1] <= '3' && from[2] >= '0' && from[2] <= '7' && from[3] >= '0' &&
            from[3] <= '7') {
            *to++ = static_cast<char>((from[1] - '0') * 64 + (from[2] - '0') * 8 + (from[3] - '0'));
            from += 3;
        } else {
            *to++ = *from;
        }
    }
    *to = '\0';
}

bool parse_mount_line(char* line, MountLine& parsed) noexcept
{
    if (!mount_of_line(line, parsed.mount, parsed.device)) return false;
    // Its fields: number, parent, device, root, the folder it is mounted on,
    // its options, optional fields up to "-", then its kind, its source and
    // its file system's options.
    char* const separator = std::strstr(line, " - ");
    if (separator == nullptr) return false;
    *separator = '\0';
    char* field = line;
    for (int skipped = 0; skipped < 3 && field != nullptr; ++skipped) field = cut_field(field);
    if (field == nullptr) return false;
    char* const root = field;
    char* const mount_point = cut_field(root);
    if (mount_point == nullptr) return false;
    cut_field(mount_point);
    char* const kind = separator + 3;
    char* const source = cut_field(kind);
    char* const options = source != nullptr ? cut_field(source) : nullptr;
    if (options == nullptr) return false;
    unescape_mount_text(root);
    unescape_mount_text(mount_point);
    unescape_mount_text(source);
    parsed.root = root;
    parsed.mount_point = mount_point;
    parsed.kind = kind;
    parsed.source = source;
    parsed.options = options;
    return true;
}

int find_mount_line(const char* table, std::uint64_t mount, dev_t device, std::span<char> room, MountLine& found) noexcept
{
    const int fd = posix::open_file(table, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    TableLines lines(fd, room);
    int result = ENOENT;
    while (char* const line = lines.next()) {
        if (line_of(line, mount, device, found)) {
            result = 0;
            break;
        }
    }
    if (result != 0) result = lines.error() != 0 ? lines.error() : lines.passed_over() ? E2BIG : ENOENT;
    ::close(fd);
    return result;
}

bool path_behind(const char* path, const char* mount_point, const char* behind, char* joined, std::size_t size) noexcept
{
    std::size_t point = std::strlen(mount_point);
    while (point > 0 && mount_point[point - 1] == '/') --point; // "/" is the root folder, and no more
    if (std::strncmp(path, mount_point, point) != 0 || (path[point] != '/' && path[point] != '\0')) return false;
    const char* rest = path + point;
    if (rest[0] == '/' && rest[1] == '\0') rest = ""; // the mount point itself
    std::size_t folder = std::strlen(behind);
    while (folder > 1 && behind[folder - 1] == '/') --folder;
    if (rest[0] != '\0' && folder == 1 && behind[0] == '/') folder = 0; // the root folder: the rest starts with '/'
    const int written = std::snprintf(joined, size, "%.*s%s", static_cast<int>(folder), behind, rest);
    return written >= 0 && static_cast<std::size_t>(written) < size;
}

bool is_fuse(const MountLine& line) noexcept
{
    const std::string_view kind = line.kind;
    return kind == "fuse" || kind.starts_with("fuse.");
}

bool mirrored_folder(const MountLine& line, char* folder, std::size_t size) noexcept
{
    if (!is_fuse(line)) return false;
    return line.source[0] == '/' && path_behind(line.root, "/", line.source, folder, size);
}

} // namespace converter::storage
