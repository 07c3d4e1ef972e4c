// Small steps of the POSIX file calls: who else holds a file open, and the
// removal of a file the run made and then refused.
#include "converter/files/posix_calls.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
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

} // namespace
