// An input past 4 GiB: a sparse file of zeros with a few marked bytes at the
// edges where a 32-bit count or offset would wrap, converted by quarlin into
// a FIFO and checked in full as it streams out, never stored.
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace program_run;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kSize = 4 * kGiB + 2 * 1024 * 1024 + 3;

// Reads exactly `size` bytes unless the stream ends first; yields the count.
std::size_t read_exactly(int fd, char* buffer, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

TEST(Long, InputPastFourGibibytesThroughAPipe)
{
    if (on_windows()) GTEST_SKIP() << "uses a sparse file and a FIFO";
    const std::map<std::uint64_t, unsigned char> marks = {
        {0, 255},
        {2 * kGiB - 1, 128},
        {2 * kGiB, 127},
        {4 * kGiB - 1, 10},
        {4 * kGiB, 99},
        {4 * kGiB + 1, 100},
        {kSize - 1, 9},
    };

    Folder folder;
    {
        const int in = ::open((folder / "in").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(in, 0);
        ASSERT_EQ(::ftruncate(in, static_cast<off_t>(kSize)), 0);
        for (const auto& [offset, value] : marks) {
            ASSERT_EQ(::pwrite(in, &value, 1, static_cast<off_t>(offset)), 1);
        }
        ASSERT_EQ(::close(in), 0);
    }
    ASSERT_EQ(mkfifo((folder / "out").c_str(), 0600), 0);

    const Running running = start("quarlin", {"in", "out"}, folder.path());
    // A program that ends without opening the FIFO (one that refuses the
    // input) would leave the open below waiting for a writer for ever: once
    // it has ended, a writer comes and goes, and the read finds the end at
    // once. The program is left for finish() to collect.
    std::thread unblock([&running, fifo = folder / "out"] {
        siginfo_t ended{};
        ::waitid(P_PID, static_cast<id_t>(running.pid), &ended, WEXITED | WNOWAIT);
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    });
    const int out = ::open((folder / "out").c_str(), O_RDONLY);
    if (out < 0) unblock.join();
    ASSERT_GE(out, 0);
    ::fcntl(out, F_SETPIPE_SZ, 1 << 20); // fewer switches; the default size works too

    // Runs of zero bytes come out as "0 0 0 ...", compared a chunk at a time.
    constexpr std::size_t kChunk = 1 << 20;
    std::string zeros;
    for (std::size_t i = 0; i < kChunk / 2; ++i) zeros += "0 ";
    std::vector<char> buffer(kChunk);

    std::uint64_t position = 0; // of the input byte whose text comes next
    bool same = true;
    while (position < kSize && same) {
        const auto mark = marks.lower_bound(position);
        if (mark != marks.end() && mark->first == position) {
            const std::string text = std::to_string(mark->second) + " ";
            same = read_exactly(out, buffer.data(), text.size()) == text.size() &&
                   std::memcmp(buffer.data(), text.data(), text.size()) == 0;
            ++position;
        } else {
            const std::uint64_t until = mark == marks.end() ? kSize : mark->first;
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(until - position, kChunk / 2));
            same = read_exactly(out, buffer.data(), 2 * count) == 2 * count &&
                   std::memcmp(buffer.data(), zeros.data(), 2 * count) == 0;
            position += count;
        }
    }
    EXPECT_TRUE(same) << "the output differs at the text of input byte " << position - 1;
    if (same) {
        EXPECT_EQ(read_exactly(out, buffer.data(), 1), 0u) << "nothing may follow the last value text";
    }
    ::close(out);
    unblock.join();

    const Result result = finish(running);
    EXPECT_EQ(result.out, "Source eof\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    struct stat in{};
    ASSERT_EQ(::stat((folder / "in").c_str(), &in), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(in.st_size), kSize) << "the input must never change";
}

} // namespace
