// Small steps of the POSIX file calls: who else holds a file open, the
// removal of a file the run made and then refused, the folder of a name, a
// device number read from its text, a path joined from its parts, a small
// file read whole, a call made again after EINTR.
#include "converter/files/posix_calls.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using namespace converter::posix;

class PosixCalls : public testing::Test {
protected:
    void SetUp() override
    {
        folder_ = testing::TempDir() + "posix-calls-" + std::to_string(::getpid());
        ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    }
    void TearDown() override
    {
        for (const char* name : {"/f", "/g"}) ::unlink((folder_ + name).c_str());
        ::rmdir(folder_.c_str());
    }
    int make(const char* name, int flags)
    {
        return ::open((folder_ + name).c_str(), flags | O_CREAT | O_CLOEXEC, 0600);
    }
    std::string folder_;
};

TEST_F(PosixCalls, OtherOpeners)
{
    const int fd = make("/f", O_RDONLY);
    ASSERT_GE(fd, 0);
    if (other_openers(fd, Openers::any) == OtherOpeners::unknown) {
        ::close(fd);
        GTEST_SKIP() << "the kernel grants no leases on this folder's file system";
    }
    EXPECT_EQ(other_openers(fd, Openers::any), OtherOpeners::none);
    EXPECT_EQ(other_openers(fd, Openers::writers), OtherOpeners::none);
    const int reader = make("/f", O_RDONLY);
    EXPECT_EQ(other_openers(fd, Openers::any), OtherOpeners::some) << "another open file reads it";
    EXPECT_EQ(other_openers(fd, Openers::writers), OtherOpeners::none) << "none writes it";
    ::close(reader);
    const int writer = make("/f", O_WRONLY);
    EXPECT_EQ(other_openers(fd, Openers::any), OtherOpeners::some);
    EXPECT_EQ(other_openers(fd, Openers::writers), OtherOpeners::some) << "another open file writes it";
    ::close(writer);
    EXPECT_EQ(other_openers(fd, Openers::any), OtherOpeners::none) << "no lease was left behind";
    ::close(fd);
}

TEST_F(PosixCalls, RemovesThatVeryFileAndNoOther)
{
    const int made = make("/f", O_WRONLY);
    ASSERT_GE(made, 0);
    remove_if_still((folder_ + "/f").c_str(), made);
    struct stat status{};
    EXPECT_NE(::stat((folder_ + "/f").c_str(), &status), 0) << "the file made was left";

    // Another file put under the name since is left alone.
    const int again = make("/f", O_WRONLY);
    ASSERT_GE(again, 0);
    ASSERT_GE(::close(make("/g", O_WRONLY)), 0);
    ASSERT_EQ(::rename((folder_ + "/g").c_str(), (folder_ + "/f").c_str()), 0);
    remove_if_still((folder_ + "/f").c_str(), again);
    EXPECT_EQ(::stat((folder_ + "/f").c_str(), &status), 0) << "another file under the name was removed";
    ::close(again);
    ::close(made);
}

TEST(PosixCallsOfNames, PlaceOf)
{
    const std::string longest_folder(sizeof(FolderName) - 1, 'a');
    const struct {
        std::string name;
        const char* folder; // nullptr: too long to keep
        const char* file;
    } cases[] = {
        {"file", ".", "file"},
        {"/file", "/", "file"},
        {"a/b/c", "a/b", "c"},
        {"/a/b", "/a", "b"},
        {"a/", "a", ""},
        {"//x", "/", "x"},
        {"a//b", "a/", "b"},
        {longest_folder + "/f", longest_folder.c_str(), "f"},
        {longest_folder + "a/f", nullptr, "f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.size() > 40 ? std::to_string(c.name.size()) + " bytes" : c.name);
        FolderName room;
        const Placed placed = place_of(c.name.c_str(), room);
        EXPECT_STREQ(placed.file, c.file);
        if (c.folder == nullptr) {
            EXPECT_EQ(placed.folder, nullptr);
        } else {
            EXPECT_STREQ(placed.folder, c.folder);
        }
    }
}

TEST(PosixCallsOfNames, DeviceNumberOf)
{
    const struct {
        const char* text;
        std::optional<dev_t> device;
    } cases[] = {
        {"8:1", makedev(8, 1)},
        {"0:40\n", makedev(0, 40)},
        {"259:131072 / /mnt", makedev(259, 131072)}, // at the start of a line of the mount table
        {"4294967295:4294967295", makedev(4294967295U, 4294967295U)},
        {"4294967296:1", std::nullopt}, // past 32 bits
        {"8:4294967296", std::nullopt},
        {"8:", std::nullopt},
        {":1", std::nullopt},
        {"8", std::nullopt},
        {"8x1", std::nullopt},
        {"8 :1", std::nullopt},
        {"8: 1", std::nullopt},
        {" 8:1", std::nullopt},
        {"-8:1", std::nullopt},
        {"8:-1", std::nullopt},
        {"+8:1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        dev_t device = 12345;
        ASSERT_EQ(device_number_of(c.text, device), c.device.has_value()) << '"' << c.text << '"';
        if (c.device) {
            EXPECT_EQ(device, *c.device) << c.text;
        }
    }
}

TEST(PosixCallsOfNames, Joined)
{
    const struct {
        std::size_t room;
        std::array<std::string_view, 3> parts;
        const char* joined; // nullptr: does not fit
    } cases[] = {
        {32, {"/root", "/sys/dev/block/", "8:1"}, "/root/sys/dev/block/8:1"},
        {32, {"", "/proc/self/mountinfo", ""}, "/proc/self/mountinfo"},
        {4, {"ab", "c", ""}, "abc"}, // just room for the '\0'
        {3, {"ab", "c", ""}, nullptr},
        {3, {"abc", "", ""}, nullptr},
        {1, {"", "", ""}, ""},
        {0, {"", "", ""}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.parts[0]) + "|" + std::string(c.parts[1]) + "|" + std::string(c.parts[2]) + " into " +
                     std::to_string(c.room));
        std::vector<char> room(c.room + 1, 'x'); // one byte past the room, which is never written
        EXPECT_EQ(joined({room.data(), c.room}, {c.parts[0], c.parts[1], c.parts[2]}), c.joined != nullptr);
        if (c.room > 0) {
            EXPECT_STREQ(room.data(), c.joined != nullptr ? c.joined : "");
        }
        EXPECT_EQ(room[c.room], 'x') << "written past the room";
    }
}

TEST_F(PosixCalls, ReadSmallFile)
{
    const std::string name = folder_ + "/f";
    const struct {
        const char* content; // nullptr: no file
        std::size_t room;
        ssize_t length;
        int error;
        const char* text;
    } cases[] = {
        {"8:1\n", 32, 4, 0, "8:1\n"},
        {"", 32, 0, 0, ""},
        {"1234567", 8, 7, 0, "1234567"}, // just room for its '\0'
        {"12345678", 8, -1, E2BIG, ""},
        {nullptr, 8, -1, ENOENT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content != nullptr ? c.content : "no file");
        ::unlink(name.c_str());
        if (c.content != nullptr) {
            std::FILE* const file = std::fopen(name.c_str(), "w");
            ASSERT_NE(file, nullptr);
            std::fputs(c.content, file);
            std::fclose(file);
        }
        std::vector<char> text(c.room, 'x');
        errno = 0;
        ASSERT_EQ(read_small_file(name.c_str(), text), c.length);
        if (c.length < 0) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_STREQ(text.data(), c.text);
    }
    std::vector<char> text(8, 'x');
    EXPECT_EQ(read_small_file(folder_.c_str(), text), -1) << "a folder";
    EXPECT_EQ(errno, EISDIR);
}

// A call made again while it fails with EINTR, and no more once it does not.
TEST(PosixCallsOfNames, RetryInterrupted)
{
    const struct {
        std::vector<std::pair<int, int>> results; // each call's result and errno
        int result;
        int error;
        std::size_t calls;
    } cases[] = {
        {{{-1, EINTR}, {-1, EINTR}, {3, 0}}, 3, 0, 3},
        {{{-1, EINTR}, {-1, EAGAIN}, {3, 0}}, -1, EAGAIN, 2},
        {{{0, EINTR}, {3, 0}}, 0, EINTR, 1}, // a success leaves errno as it was
        {{{-1, EBADF}}, -1, EBADF, 1},
    };
    for (const auto& c : cases) {
        std::size_t calls = 0;
        const int result = retry_interrupted([&] {
            if (calls == c.results.size()) return ++calls, errno = 0, 99; // made again after its last result
            const auto [value, error] = c.results[calls++];
            errno = error;
            return value;
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(calls, c.calls);
    }
}

} // namespace
