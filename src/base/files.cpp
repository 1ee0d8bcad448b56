#include "base/files.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "base/clock.h"
#include "base/json.h"
#include "base/random.h"
#include "base/repr.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "base/utf.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qv {

namespace fs = std::filesystem;

std::filesystem::path utf8_path(std::string_view text) {
#ifdef _WIN32
    const std::u16string wide = utf8_to_utf16(text);
    return fs::path(std::wstring(wide.begin(), wide.end()));
#else
    return fs::path(std::string(text));
#endif
}

std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::wstring& w = path.native();
    return utf16_to_utf8(std::u16string(w.begin(), w.end()));
#else
    return path.native();
#endif
}

namespace {

[[noreturn]] void throw_os_error(int err, const fs::path& path, const fs::path* other = nullptr) {
    std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + quoted(path_text(path));
    if (other != nullptr) message += " -> " + quoted(path_text(*other));
    if (err == ENOENT) throw FileNotFoundError(message, err);
    if (err == EACCES || err == EPERM) throw PermissionError(message, err);
    throw OSError(message, err);
}

#ifdef _WIN32
constexpr bool kTextModeCrLf = true;

int errno_from_win32(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EACCES;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: return EEXIST;
        case ERROR_DISK_FULL: return ENOSPC;
        default: return EIO;
    }
}

// Every file is opened through CreateFileW with a handle that child
// processes do not inherit, and readers share it for reading, writing and
// deleting, so that a read never makes another process's replace fail.
int fd_from_handle(HANDLE h, int flags) {
    if (h == INVALID_HANDLE_VALUE) {
        errno = errno_from_win32(GetLastError());
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}
int open_read(const fs::path& path) {
    return fd_from_handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                          _O_RDONLY);
}
// Creates a file that must not exist yet (EEXIST when it does).
int create_new(const fs::path& path, bool /*owner_only*/) {
    return fd_from_handle(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr),
                          _O_WRONLY);
}
int write_some(int fd, const char* data, std::size_t n) {
    return _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
}
int read_some(int fd, char* data, std::size_t n) {
    return _read(fd, data, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
}
int close_file(int fd) { return _close(fd); }
// FlushFileBuffers on the descriptor's handle.
int sync_file(int fd) { return _commit(fd); }
// Folder entries need no separate flush on NTFS: the rename is journalled,
// and a durable replace is made with MOVEFILE_WRITE_THROUGH.
void sync_folder(const fs::path&) {}
long long seek_end(int fd, long long offset) { return _lseeki64(fd, offset, SEEK_END); }
#else
constexpr bool kTextModeCrLf = false;

int open_file(const fs::path& path, int flags, mode_t mode = 0666) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}
int open_read(const fs::path& path) { return open_file(path, O_RDONLY); }
// Creates a file that must not exist yet (EEXIST when it does).
int create_new(const fs::path& path, bool owner_only) {
    return open_file(path, O_WRONLY | O_CREAT | O_EXCL, owner_only ? 0600 : 0666);
}
long write_some(int fd, const char* data, std::size_t n) { return ::write(fd, data, n); }
long read_some(int fd, char* data, std::size_t n) { return ::read(fd, data, n); }
int close_file(int fd) { return ::close(fd); }
int sync_file(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}
// Makes a rename in the folder durable. Best effort: the new content is in
// place already, and some file systems refuse to flush a folder.
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    sync_file(fd);
    ::close(fd);
}
long long seek_end(int fd, long long offset) { return ::lseek(fd, offset, SEEK_END); }
#endif

// "\n" -> "\r\n" where text files use CR LF.
std::string text_mode(std::string_view text) {
    if (!kTextModeCrLf) return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Writes all of data; returns 0, or the errno of the failed write. `done`
// counts the bytes written either way.
int write_all(int fd, std::string_view data, std::size_t& done) {
    done = 0;
    while (done < data.size()) {
        const auto n = write_some(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Temporary files of a write are named "<file name>.<12 hex digits>.tmp"
// beside the target, one fresh name per write, so that writers of the same
// file never share one.
constexpr std::size_t kTempTagLength = 12;

bool is_temp_name_of(const std::string& name, const std::string& target_name) {
    if (name.size() != target_name.size() + 1 + kTempTagLength + 4) return false;
    if (name.compare(0, target_name.size(), target_name) != 0 || name[target_name.size()] != '.') return false;
    if (name.compare(name.size() - 4, 4, ".tmp") != 0) return false;
    for (std::size_t i = target_name.size() + 1; i < name.size() - 4; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A write that is cut off (the process killed, the power gone) leaves its
// temporary file behind. The first write to a target in each process
// removes such files that are old enough that no live writer can own them,
// and every write removes the one fixed name ("<file name>.tmp") that
// earlier versions wrote through.
constexpr auto kStaleTempAge = std::chrono::minutes(10);

void sweep_stale_temps(const fs::path& path) {
    fs::path legacy = path;
    legacy += ".tmp";
    remove_quietly(legacy);

    static std::mutex mutex;
    static std::set<fs::path> swept;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!swept.insert(path).second) return;
    }
    const std::string target_name = path_text(path.filename());
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    fs::directory_iterator it(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!is_temp_name_of(path_text(it->path().filename()), target_name)) continue;
        std::error_code time_ec;
        const auto written = fs::last_write_time(it->path(), time_ec);
        if (!time_ec && now - written > kStaleTempAge) remove_quietly(it->path());
    }
}

// Creates the fresh temporary file of a write; returns its descriptor and
// sets `tmp` to its name. Throws the OS error of the failed creation.
int create_temp(const fs::path& path, bool owner_only, fs::path& tmp) {
    for (int attempt = 0;; ++attempt) {
        tmp = path;
        tmp += "." + hex_lower(system_random().bytes(kTempTagLength / 2)) + ".tmp";
        const int fd = create_new(tmp, owner_only);
        if (fd >= 0) return fd;
        if (errno != EEXIST || attempt >= 8) throw_os_error(errno, tmp);
    }
}

void replace_file_through(const fs::path& from, const fs::path& to, bool write_through) {
#ifdef _WIN32
    DWORD flags = MOVEFILE_REPLACE_EXISTING;
    if (write_through) flags |= MOVEFILE_WRITE_THROUGH;
    if (!MoveFileExW(from.c_str(), to.c_str(), flags)) {
        throw_os_error(errno_from_win32(GetLastError()), from, &to);
    }
#else
    (void)write_through;
    if (::rename(from.c_str(), to.c_str()) != 0) throw_os_error(errno, from, &to);
#endif
}

}  // namespace

void make_dirs(const fs::path& folder) {
    if (folder.empty()) return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec) return;
    std::error_code again;
    if (fs::is_directory(folder, again)) return;
    throw_os_error(ec.value(), folder);
}

void replace_file(const fs::path& from, const fs::path& to) { replace_file_through(from, to, true); }

void atomic_write_text(const fs::path& path, std::string_view text, const AtomicWriteOptions& options) {
    make_dirs(path.parent_path());
    sweep_stale_temps(path);
    fs::path tmp;
    const int fd = create_temp(path, options.owner_only, tmp);
    std::size_t written = 0;
    int err = write_all(fd, text_mode(text), written);
    if (err == 0 && options.durable && sync_file(fd) != 0) err = errno;
    if (close_file(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        remove_quietly(tmp);
        throw_os_error(err, tmp);
    }

    const int attempts = options.attempts < 1 ? 1 : options.attempts;
    Clock& clock = options.clock != nullptr ? *options.clock : system_clock();
    for (int attempt = 1;; ++attempt) {
        try {
            if (options.replace) {
                options.replace(tmp, path);
            } else {
                replace_file_through(tmp, path, options.durable);
            }
            break;
        } catch (const PermissionError&) {
            clock.sleep(options.pause_seconds);
            if (attempt >= attempts) {
                remove_quietly(tmp);
                throw;
            }
        } catch (...) {
            remove_quietly(tmp);
            throw;
        }
    }
    if (options.durable) sync_folder(path.parent_path());
}

void atomic_write_json(const fs::path& path, const Json& value, const AtomicWriteOptions& options) {
    atomic_write_text(path, dump_state(value), options);
}

void append_line(const fs::path& path, std::string_view line, bool durable) {
    std::string data(line);
    data += '\n';
    data = text_mode(data);
#ifdef _WIN32
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end
    // of the file, as one piece, whatever other processes append.
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_os_error(errno_from_win32(GetLastError()), path);
    LARGE_INTEGER start{};
    const BOOL sized = GetFileSizeEx(h, &start);
    DWORD written = 0;
    BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    DWORD code = GetLastError();
    if (ok && written == data.size() && durable && !FlushFileBuffers(h)) {
        ok = FALSE;
        code = GetLastError();
        written = 0;  // the line is whole in the file; only its flush failed
    }
    CloseHandle(h);
    if (!ok || written != data.size()) {
        if (written > 0 && sized) {
            // Cut the partial line off again (disk full).
            HANDLE t = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (t != INVALID_HANDLE_VALUE) {
                if (SetFilePointerEx(t, start, nullptr, FILE_BEGIN)) SetEndOfFile(t);
                CloseHandle(t);
            }
        }
        throw_os_error(ok ? ENOSPC : errno_from_win32(code), path);
    }
#else
    const int fd = open_file(path, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) throw_os_error(errno, path);
    struct stat st {};
    const bool sized = ::fstat(fd, &st) == 0;
    std::size_t written = 0;
    int err = write_all(fd, data, written);
    if (err != 0 && written > 0 && sized) {
        // Cut the partial line off again (disk full).
        while (::ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
        }
    }
    if (err == 0 && durable && sync_file(fd) != 0) err = errno;
    if (close_file(fd) != 0 && err == 0) err = errno;
    if (err != 0) throw_os_error(err, path);
#endif
}

std::FILE* open_for_writing(const fs::path& path, WriteOpen mode) {
    const bool append = mode == WriteOpen::append;
#ifdef _WIN32
    const int fd = fd_from_handle(CreateFileW(path.c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
                                  _O_WRONLY | (append ? _O_APPEND : 0));
    if (fd < 0) throw_os_error(errno, path);
    std::FILE* stream = ::_fdopen(fd, append ? "ab" : "wb");
#else
    const int fd = open_file(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
    if (fd < 0) throw_os_error(errno, path);
    std::FILE* stream = ::fdopen(fd, append ? "ab" : "wb");
#endif
    if (stream == nullptr) {
        const int err = errno;
        close_file(fd);
        throw_os_error(err, path);
    }
    return stream;
}

bool ends_mid_line(const fs::path& path) {
    const int fd = open_read(path);
    if (fd < 0) return false;
    char last = '\n';
    if (seek_end(fd, -1) >= 0) {
        long n;
        do {
            n = read_some(fd, &last, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) last = '\n';
    }
    close_file(fd);
    return last != '\n' && last != '\r';
}

std::string read_bytes(const fs::path& path) {
    const int fd = open_read(path);
    if (fd < 0) throw_os_error(errno, path);
    std::string out;
    char buf[65536];
    while (true) {
        const auto n = read_some(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            close_file(fd);
            throw_os_error(err, path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close_file(fd);
    return out;
}

FileReader::FileReader(const fs::path& path) : path_(path) {
    fd_ = open_read(path);
    if (fd_ < 0) throw_os_error(errno, path);
#ifdef _WIN32
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd_)), &info)) {
        const int err = errno_from_win32(GetLastError());
        close_file(fd_);
        throw_os_error(err, path);
    }
    identity_.device = info.dwVolumeSerialNumber;
    identity_.index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    size_ = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
#else
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        const int err = errno;
        close_file(fd_);
        throw_os_error(err, path);
    }
    identity_.device = static_cast<unsigned long long>(st.st_dev);
    identity_.index = static_cast<unsigned long long>(st.st_ino);
    size_ = static_cast<unsigned long long>(st.st_size);
#endif
}

FileReader::~FileReader() {
    if (fd_ >= 0) close_file(fd_);
}

std::size_t FileReader::read_at(unsigned long long offset, char* data, std::size_t n) {
    std::size_t done = 0;
#ifdef _WIN32
    if (_lseeki64(fd_, static_cast<long long>(offset), SEEK_SET) < 0) throw_os_error(errno, path_);
#endif
    while (done < n) {
#ifdef _WIN32
        const auto got = read_some(fd_, data + done, n - done);
#else
        const auto got = ::pread(fd_, data + done, n - done, static_cast<off_t>(offset + done));
#endif
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, path_);
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::string decode_text(std::string_view bytes) {
    if (auto err = utf8_decode_error(bytes)) throw ValueError(*err);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            out += '\n';
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else {
            out += c;
        }
    }
    return out;
}

std::string read_text(const fs::path& path) { return decode_text(read_bytes(path)); }

std::string text_file_bytes(std::string_view text) { return text_mode(text); }

}  // namespace qv
