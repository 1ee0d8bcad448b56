#include "base/file_stamp.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <time.h>
#endif

namespace qv {

namespace {

// A change this recent may share its time stamp with a change still to
// come (file time stamps advance in ticks of a few milliseconds, 15.6 ms on
// Windows): a value read then is read again until the file has been quiet
// this long.
constexpr long long SETTLE_NS = 250'000'000;

}  // namespace

FileStamp stamp_of(const std::filesystem::path& path) {
    FileStamp s;
#ifdef _WIN32
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return s;
    auto ticks = [](const FILETIME& t) {
        return static_cast<long long>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    s.exists = true;
    s.kind = data.dwFileAttributes;
    s.size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    s.modified_ns = ticks(data.ftLastWriteTime) * 100;
    s.changed_ns = ticks(data.ftCreationTime) * 100;  // a file replaced by a rename is a new file
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    s.settled = ticks(now) * 100 - s.modified_ns > SETTLE_NS && ticks(now) * 100 - s.changed_ns > SETTLE_NS;
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.kind = st.st_mode;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = static_cast<unsigned long long>(st.st_size);
    s.modified_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.changed_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long now_ns = static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    s.settled = now_ns - s.modified_ns > SETTLE_NS && now_ns - s.changed_ns > SETTLE_NS;
#endif
    return s;
}

}  // namespace qv
