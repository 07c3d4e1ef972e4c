// A limit on the descriptors this process may open (RLIMIT_NOFILE), for as
// long as the object lives: `left` more than it has open now.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

class FewDescriptors {
public:
    explicit FewDescriptors(int left)
    {
        // The lowest descriptor not open: every one below it is.
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowest < 0 || ::getrlimit(RLIMIT_NOFILE, &before_) != 0) return;
        ::close(lowest);
        rlimit few = before_;
        few.rlim_cur = static_cast<rlim_t>(lowest + left);
        set_ = ::setrlimit(RLIMIT_NOFILE, &few) == 0;
    }
    ~FewDescriptors()
    {
        if (set_) ::setrlimit(RLIMIT_NOFILE, &before_);
    }
    FewDescriptors(const FewDescriptors&) = delete;
    FewDescriptors& operator=(const FewDescriptors&) = delete;

    // Whether the limit was set.
    bool set() const { return set_; }

private:
    rlimit before_{};
    bool set_ = false;
};
