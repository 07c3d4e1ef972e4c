// The mount table (mount_table.hpp).
#include "mount_table.hpp"

#include "../posix_calls.hpp"

#include <cerrno>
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

int find_mount_line(const char* table, std::uint64_t mount, dev_t device, MountLine& found) noexcept
{
    const int fd = posix::open_file(table, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    static char text[1 << 16];
    std::size_t kept = 0;
    bool passing_over = false; // the rest of a line longer than `text`
    bool passed_over = false;
    int error = ENOENT;
    for (;;) {
        const ssize_t n = ::read(fd, text + kept, sizeof text - kept);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : passed_over ? E2BIG : ENOENT;
            break;
        }
        const std::size_t end = kept + static_cast<std::size_t>(n);
        std::size_t begin = 0;
        while (error == ENOENT) {
            char* const line_end = static_cast<char*>(std::memchr(text + begin, '\n', end - begin));
            if (line_end == nullptr) break;
            *line_end = '\0';
            char* const line = text + begin;
            std::uint64_t number = 0;
            dev_t shown = 0;
            const char* const device_field = passing_over ? nullptr : mount_number_of_line(line, number);
            // The device read only where it decides, or where the line is the one sought.
            if (device_field != nullptr && (mount == 0 || number == mount) && posix::device_number_of(device_field, shown) &&
                (mount != 0 ? number == mount : shown == device)) {
                // A line without all its fields is the mount's all the same: nothing is known beneath it.
                if (!parse_mount_line(line, found)) found = MountLine{number, shown};
                error = 0;
            }
            passing_over = false;
            begin = static_cast<std::size_t>(line_end + 1 - text);
        }
        if (error == 0) break;
        kept = end - begin;
        if (kept == sizeof text) {
            passing_over = passed_over = true;
            kept = 0;
        } else {
            std::memmove(text, text + begin, kept);
        }
    }
    ::close(fd);
    return error;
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
    const std::size_t rest_length = std::strlen(rest);
    if (folder + rest_length >= size) return false;
    std::memcpy(joined, behind, folder);
    std::memcpy(joined + folder, rest, rest_length + 1);
    return true;
}

bool mirrored_folder(const MountLine& line, char* folder, std::size_t size) noexcept
{
    const std::string_view kind = line.kind;
    if (kind != "fuse" && !kind.starts_with("fuse.")) return false;
    return line.source[0] == '/' && path_behind(line.root, "/", line.source, folder, size);
}

} // namespace converter::storage
