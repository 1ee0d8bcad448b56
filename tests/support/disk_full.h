#pragma once
// A disk that fills up during a write (POSIX): while one lives, the file size
// limit of this process makes every write past `bytes` fail as a full disk
// does, also for root.

#include <sys/resource.h>

#include <csignal>

namespace qv::testing {

class DiskFullAfter {
public:
    explicit DiskFullAfter(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~DiskFullAfter() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    DiskFullAfter(const DiskFullAfter&) = delete;
    DiskFullAfter& operator=(const DiskFullAfter&) = delete;

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

}  // namespace qv::testing
