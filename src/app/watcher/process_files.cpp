#include "app/watcher/process_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "base/errors.h"
#include "base/files.h"
#include "base/repr.h"
#include "base/text.h"
#include "core/logger.h"

namespace fs = std::filesystem;

namespace qv::app {

namespace {

// Throws "[Errno N] <reason>: '<path>'", the operating system's usual
// report, as the error of its kind (thrown here, not returned: a returned
// PermissionError would be cut down to a plain OSError).
[[noreturn]] void throw_os_error(const std::error_code& ec, const fs::path& path) {
    const std::string message =
        "[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": " + quoted(path_text(path));
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
        throw PermissionError(message, ec.value());
    }
    if (ec == std::errc::no_such_file_or_directory) throw FileNotFoundError(message, ec.value());
    throw OSError(message, ec.value());
}

bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Deletes a regular file; throws the operating system's error.
void remove_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::remove(path, ec) && ec) throw_os_error(ec, path);
}

}  // namespace

long long current_process_id() {
#ifdef _WIN32
    return static_cast<long long>(_getpid());
#else
    return static_cast<long long>(::getpid());
#endif
}

fs::path pid_file_path(const fs::path& stop_flag_path) {
    fs::path out = stop_flag_path;
    out.replace_extension(".pid");
    return out;
}

void write_pid_file(const fs::path& path) {
    if (path.has_parent_path()) make_dirs(path.parent_path());
    AtomicWriteOptions options;
    options.durable = false;
    atomic_write_text(path, std::to_string(current_process_id()), options);
}

void clear_pid_file(const fs::path& path) {
    if (!is_regular(path)) return;
    try {
        const std::string bytes = read_bytes(path);
        for (unsigned char c : bytes) {
            if (c >= 0x80) return;  // not ASCII: never this process's id
        }
        if (strip(bytes) != std::to_string(current_process_id())) return;
        remove_file(path);
    } catch (const OSError& e) {
        core::get_logger().error("Failed to clear pid file %s: %s", path_text(path), std::string(e.what()));
    }
}

void clear_stop_flag(const fs::path& path, bool required) {
    if (!is_regular(path)) return;
    try {
        remove_file(path);
    } catch (const OSError& e) {
        if (required) throw;
        core::get_logger().error("Failed to clear stop flag %s: %s", path_text(path), std::string(e.what()));
    }
}

void write_stop_flag(const fs::path& path) {
    if (path.has_parent_path()) make_dirs(path.parent_path());
    static constexpr std::string_view kContent = "stop\r\n";
    std::FILE* file = open_for_writing(path, WriteOpen::replace);
    const bool written = std::fwrite(kContent.data(), 1, kContent.size(), file) == kContent.size();
    const int err = errno;
    if (std::fclose(file) != 0 || !written) {
        const int code = written ? errno : err;
        throw OSError("[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": " + quoted(path_text(path)),
                      code);
    }
}

bool stop_requested(const fs::path& path) { return is_regular(path); }

}  // namespace qv::app
