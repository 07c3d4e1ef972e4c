// The files a run holds on POSIX systems (posix_held.hpp).
#include "posix_held.hpp"

#include "posix_calls.hpp"
#include "storage/behind.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace converter::system_calls {

std::array<Held, 8>& held_files() noexcept
{
    // One array for the whole process, made at the first call; each entry starts free, with fd -1.
    static std::array<Held, 8> files;
    return files;
}

storage::Walk& run_walk() noexcept
{
    static storage::Walk walk(storage::this_system());
    return walk;
}

int check_not_held(const storage::FileIdentity& identity, storage::Look look) noexcept
{
    for (const Held& held : held_files()) {
        if (held.fd < 0) continue;
        // Looked at again through the held descriptor, since the file may have grown since it was
        // opened; where that look fails, the identity from the opening stands for both.
        const std::optional<storage::FileIdentity> now = storage::identity_now(run_walk(), held.identity, held.fd);
        if (storage::same_file_as_held(identity, held.identity, now ? *now : held.identity, look)) return EBUSY;
    }
    return 0;
}

int check_alone(Held& opened) noexcept
{
    if (!S_ISREG(opened.identity.status.st_mode)) return 0;
    opened.standard = posix::open_on_a_standard_descriptor(opened.identity.status);
    // A file on a standard descriptor is not asked about: it passes as unknown, with asked true
    // and alone false.
    const posix::OtherOpeners others =
        opened.standard ? posix::OtherOpeners::unknown : posix::other_openers(opened.fd, posix::Openers::any);
    if (others == posix::OtherOpeners::some) return EBUSY;
    // Set even for an unknown answer, since a look before opening takes only a file with asked set
    // for an unnamed image (compare.cpp).
    opened.identity.seen.asked = true;
    opened.identity.seen.alone = others == posix::OtherOpeners::none;
    return 0;
}

int check_behind_alone(const char* name) noexcept
{
    const storage::NamesBehind behind = storage::names_behind(run_walk().system(), name);
    for (std::size_t i = 0; i < behind.count; ++i) {
        const int fd = posix::open_file(behind.names[i], O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        // With O_NONBLOCK, open fails this way at once where a conflicting lease is held, instead
        // of waiting for its release. Other failures skip the name.
        if (fd < 0 && errno == EWOULDBLOCK) return EBUSY;
        if (fd < 0) continue;
        struct stat status{};
        const bool held = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                          posix::other_openers(fd, posix::Openers::any) == posix::OtherOpeners::some;
        ::close(fd);
        if (held) return EBUSY;
    }
    return 0;
}

int check_held_files_unwritten() noexcept
{
    for (const Held& held : held_files()) {
        if (held.fd < 0 || !S_ISREG(held.identity.status.st_mode) || held.standard_output || held.standard) continue;
        // Only a writer refuses here; an unknown answer lets the file pass.
        if (posix::other_openers(held.fd, posix::Openers::writers) == posix::OtherOpeners::some) return EBUSY;
    }
    return 0;
}

int hold(int fd, const struct stat& status) noexcept
{
    return S_ISREG(status.st_mode) || S_ISBLK(status.st_mode) ? posix::lock_exclusive(fd) : 0;
}

} // namespace converter::system_calls
