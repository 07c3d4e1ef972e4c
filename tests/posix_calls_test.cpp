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

// The folder of a name, a device number's text, the standard descriptors, and
// opens that never wait on a lease.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/sysmacros.h>

namespace {

using namespace converter::posix;

// The folder of an output's name, and the name in it.
TEST(PosixCallsNames, PlaceOfAName)
{
    const struct {
        const char* name;
        const char* folder;
        const char* file;
    } cases[] = {
        {"out", ".", "out"}, {"/out", "/", "out"}, {"a/b/out", "a/b", "out"}, {"/a/out", "/a", "out"}, {"a/", "a", ""},
    };
    for (const auto& c : cases) {
        FolderName room;
        const Placed placed = place_of(c.name, room);
        ASSERT_NE(placed.folder, nullptr) << c.name;
        EXPECT_STREQ(placed.folder, c.folder) << c.name;
        EXPECT_STREQ(placed.file, c.file) << c.name;
    }
    // A folder's name that fills the room, with no place left for its end.
    std::string longest(sizeof(FolderName), 'a');
    longest += "/f";
    FolderName room;
    EXPECT_EQ(place_of(longest.c_str(), room).folder, nullptr) << "a folder's name as long as the room";
    longest.erase(0, 1);
    EXPECT_NE(place_of(longest.c_str(), room).folder, nullptr) << "the longest folder's name the room holds";
}

// A device number as the mount table and /sys write it.
TEST(PosixCallsNames, DeviceNumberOfItsText)
{
    const struct {
        const char* text;
        bool read;
        unsigned major_number, minor_number;
    } cases[] = {
        {"8:1", true, 8, 1},     {"259:12 rest", true, 259, 12}, {"0:30\n", true, 0, 30}, {":5", false, 0, 0},
        {"8-1", false, 0, 0},    {"8:", false, 0, 0},            {"8:x", false, 0, 0},    {"8:/", false, 0, 0},
        {"8::", false, 0, 0},    {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        dev_t device = 0;
        EXPECT_EQ(device_number_of(c.text, device), c.read) << '"' << c.text << '"';
        if (c.read) {
            EXPECT_EQ(major(device), c.major_number) << c.text;
            EXPECT_EQ(minor(device), c.minor_number) << c.text;
        }
    }
}

// A file open on standard input, output or error is the run's own; one open
// only on a descriptor beyond them is not.
TEST_F(PosixCalls, StandardDescriptorsAndNoOther)
{
    const int fd = make("/f", O_RDWR);
    ASSERT_GE(fd, 3);
    struct stat status{};
    ASSERT_EQ(::fstat(fd, &status), 0);
    EXPECT_FALSE(open_on_a_standard_descriptor(status)) << "open on descriptor " << fd << " alone";
    std::fflush(nullptr);
    for (int standard = 0; standard <= 2; ++standard) {
        const int saved = ::fcntl(standard, F_DUPFD_CLOEXEC, 10);
        ASSERT_GE(saved, 0);
        ASSERT_EQ(::dup2(fd, standard), standard);
        const bool own = open_on_a_standard_descriptor(status);
        ::dup2(saved, standard);
        ::close(saved);
        EXPECT_TRUE(own) << "open on descriptor " << standard;
    }
    ::close(fd);
}

// An open that never waits on a lease: the descriptor blocks after it.
TEST_F(PosixCalls, OpenedUnwaitingThenBlocking)
{
    ASSERT_GE(::close(make("/f", O_WRONLY)), 0);
    const int fd = open_unwaiting((folder_ + "/f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the descriptor is left non-blocking";
    ::close(fd);
}

// A lease held answers at once, as EBUSY: a file held.
TEST_F(PosixCalls, ALeaseHeldAnswersAtOnce)
{
    const std::string file = folder_ + "/f";
    const int holder = make("/f", O_RDONLY);
    ASSERT_GE(holder, 0);
    if (::fcntl(holder, F_SETLEASE, F_WRLCK) != 0) {
        ::close(holder);
        GTEST_SKIP() << "the kernel grants no leases on this folder's file system";
    }
    // The break is signalled to this process, the holder.
    void (*const former)(int) = std::signal(SIGIO, SIG_IGN);
    errno = 0;
    const int fd = open_unwaiting(file.c_str(), O_WRONLY | O_CLOEXEC);
    const int error = errno;
    ::fcntl(holder, F_SETLEASE, F_UNLCK);
    std::signal(SIGIO, former);
    EXPECT_EQ(fd, -1) << "opened a file another open file holds with a lease";
    EXPECT_EQ(error, EBUSY) << std::strerror(error);
    if (fd >= 0) ::close(fd);
    ::close(holder);
}

// A FIFO still waits for its other end, read or written. The other end is
// opened 200 ms later, and gives up after 3 s, so that no fault hangs here.
TEST_F(PosixCalls, AFifoWaitsForItsOtherEnd)
{
    const std::string fifo = folder_ + "/g";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    void (*const former)(int) = std::signal(SIGPIPE, SIG_IGN);
    for (const bool reading : {true, false}) {
        std::thread other([&fifo, reading] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            int end = -1;
            while (end < 0 && std::chrono::steady_clock::now() < until) {
                end = ::open(fifo.c_str(), (reading ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
                if (end < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (end < 0) return;
            char byte = 'x';
            if (reading) {
                (void)!::write(end, &byte, 1);
            } else {
                pollfd ready{end, POLLIN, 0};
                if (::poll(&ready, 1, 3000) > 0) (void)!::read(end, &byte, 1);
            }
            ::close(end);
        });
        const int fd = open_unwaiting(fifo.c_str(), (reading ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        EXPECT_GE(fd, 0) << (reading ? "reading" : "writing") << ": " << std::strerror(errno);
        char byte = 'x';
        if (fd >= 0 && reading) {
            EXPECT_EQ(::read(fd, &byte, 1), 1) << "the FIFO's reader did not wait for its writer";
        } else if (fd >= 0) {
            EXPECT_EQ(::write(fd, &byte, 1), 1);
        }
        if (fd >= 0) ::close(fd);
        other.join();
    }
    std::signal(SIGPIPE, former);
}

} // namespace
