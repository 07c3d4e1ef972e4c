// What the POSIX end-to-end cases share: a sample input of any size, and
// mounts undone at the end of a case.
#pragma once

#include "program_run.hpp"

#include <cstddef>
#include <string>
#include <vector>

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

} // namespace end_to_end_posix
