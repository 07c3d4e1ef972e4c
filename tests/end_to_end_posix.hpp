// What the POSIX end-to-end cases share: a sample input of any size, mounts
// undone at the end of a case, and a small disk image mounted from a loop
// device.
#pragma once

#include "program_run.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace end_to_end_posix {

inline std::string sample(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 37 + 11);
    return bytes;
}

// Mounts with mount(8) and unmounts in reverse order at the end.
class Mounts {
public:
    // `from`: the folder mount(8) runs in, for names relative to it.
    bool mount(const std::string& arguments, const std::string& target, const std::string& from = ".")
    {
        if (!program_run::command_output("cd '" + from + "' && mount " + arguments + " '" + target + "'")) return false;
        targets_.push_back(target);
        return true;
    }
    ~Mounts()
    {
        for (auto target = targets_.rbegin(); target != targets_.rend(); ++target) {
            program_run::command_output("umount '" + *target + "'");
        }
    }

private:
    std::vector<std::string> targets_;
};

// An ext4 image of 4 MiB, `disk.img` in `folder`, on a loop device and
// mounted at `mnt` there (root only); `skip` says why not, where it is not.
// Unmounted, then detached, at the end.
class MountedImage {
public:
    explicit MountedImage(const program_run::Folder& folder) : made_(make(folder)), disk_(folder / "disk.img")
    {
        if (!made_) {
            skip = "no mkfs.ext4";
        } else if (!disk_.attached()) {
            skip = "no loop device could be attached (losetup -f)";
        } else if (!mounts_.mount("'" + disk_.path() + "'", folder / "mnt")) {
            skip = "the ext4 image could not be mounted";
        }
    }
    std::optional<std::string> skip;

private:
    static bool make(const program_run::Folder& folder)
    {
        folder.write("disk.img", std::string(4 << 20, '\0'));
        mkdir((folder / "mnt").c_str(), 0755);
        return program_run::command_output("mkfs.ext4 -q '" + folder / "disk.img" + "'").has_value();
    }
    bool made_;
    program_run::LoopDevice disk_; // declared before the mounts: unmounted first
    Mounts mounts_;
};

} // namespace end_to_end_posix
