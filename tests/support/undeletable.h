#pragma once
// A file this process cannot delete while the object lives (Linux): marked
// immutable where that is allowed (it also stops root, who may delete in
// any folder), else its folder made read-only, which stops any other user.
// holds() is false when neither keeps the file here; error() is the errno a
// deletion then fails with.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace qv::testing {

class Undeletable {
public:
    explicit Undeletable(std::filesystem::path file) : file_(std::move(file)) {
        if (set_immutable(true)) {
            held_ = true;
            error_ = EPERM;
        } else if (::geteuid() != 0) {
            std::filesystem::permissions(file_.parent_path(),
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
            folder_locked_ = held_ = true;
            error_ = EACCES;
        }
    }
    ~Undeletable() {
        if (folder_locked_) {
            std::error_code ec;
            std::filesystem::permissions(file_.parent_path(), std::filesystem::perms::owner_all, ec);
        } else if (held_) {
            set_immutable(false);
        }
    }
    Undeletable(const Undeletable&) = delete;
    Undeletable& operator=(const Undeletable&) = delete;

    bool holds() const { return held_; }
    int error() const { return error_; }

private:
    bool set_immutable(bool on) {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

    std::filesystem::path file_;
    bool held_ = false;
    bool folder_locked_ = false;
    int error_ = 0;
};

}  // namespace qv::testing
