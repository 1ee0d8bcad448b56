#include "app/records/file_lock.h"

#include <string>

#include "base/errors.h"
#include "base/files.h"
#include "base/repr.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace qv::app::detail {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& path, int code) {
#ifdef _WIN32
    std::string reason = "error " + std::to_string(code);
#else
    std::string reason = std::strerror(code);
#endif
    throw OSError("[Errno " + std::to_string(code) + "] " + reason + ": " + quoted(path_text(path)), code);
}

}  // namespace

FileLock::FileLock(const fs::path& path) {
#ifdef _WIN32
    HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(path, static_cast<int>(GetLastError()));
    OVERLAPPED overlapped{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &overlapped)) {
        int code = static_cast<int>(GetLastError());
        CloseHandle(h);
        fail(path, code);
    }
    handle_ = h;
#else
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) fail(path, errno);
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int code = errno;
        ::close(fd_);
        fail(path, code);
    }
#endif
}

FileLock::~FileLock() {
#ifdef _WIN32
    HANDLE h = static_cast<HANDLE>(handle_);
    OVERLAPPED overlapped{};
    UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &overlapped);
    CloseHandle(h);
#else
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
#endif
}

}  // namespace qv::app::detail
