#pragma once
// The watcher's logger: one process-wide logger named "dezav_watcher".
//
// The watcher process calls setup_logger() once at start; every record then
// goes to the rotating log file and to standard error, one line each:
//   "2026-12-17 11:07:03 INFO EXCEL_WRITE | cell=A1"
// (local time to the second, the level's upper-case name, the message).
// Every other module only fetches the logger with get_logger() and logs:
//
//   auto& log = qv::core::get_logger();
//   log.info("EXCEL_WRITE | %s=%s", "cell", cell);            // arguments as values
//   log.warning("SEND_RETRY | attempt=%d", {Json(attempt)});  // or as a list
//   log.info("WATCHING");                                      // no arguments: no % processing
//   try { ... } catch (...) { log.exception("SEND_FAIL | err=%s", "x"); }  // + the exception text
//
// The message is filled like the dynamic language's "fmt % args"
// (qv::percent_format: %s, %r, %d, %f, %g, %x, %%) only when arguments are
// given. Logging never throws: a bad format or a failed write prints a
// diagnostic to standard error instead.
//
// Everything here is thread-safe; each handler writes one record at a time.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/value.h"

namespace qv::core {

// Level numbers.
inline constexpr int LEVEL_NOTSET = 0;
inline constexpr int LEVEL_DEBUG = 10;
inline constexpr int LEVEL_INFO = 20;
inline constexpr int LEVEL_WARNING = 30;
inline constexpr int LEVEL_ERROR = 40;
inline constexpr int LEVEL_CRITICAL = 50;

inline constexpr std::string_view LOGGER_NAME = "dezav_watcher";
inline constexpr std::string_view LOG_DATE_FORMAT = "%Y-%m-%d %H:%M:%S";
inline constexpr long long LOG_MAX_BYTES = 2000000;
inline constexpr int LOG_BACKUP_COUNT = 5;

// The level of a name in any case: CRITICAL/FATAL, ERROR, WARNING/WARN, INFO,
// DEBUG, NOTSET; INFO for any other name.
int level_from_name(std::string_view name);
// The printed name of a level number ("WARNING"; "Level 15" for others).
std::string level_name(int level);

// One log record.
struct LogRecord {
    int level;
    std::string message;    // with its arguments filled in
    double created;         // wall-clock seconds since the epoch
    std::string exc_text;   // the text of an attached exception, or empty
};

// "<local time> <LEVEL> <message>", the exception text on the next lines.
std::string format_record(const LogRecord& record);

// Receives every record the logger passes.
class LogHandler {
public:
    virtual ~LogHandler() = default;
    virtual void handle(const LogRecord& record) = 0;
};

// Writes each record as one line to a stream (standard error by default)
// and flushes it.
class StreamHandler : public LogHandler {
public:
    explicit StreamHandler(std::ostream& stream);
    void handle(const LogRecord& record) override;

private:
    std::mutex mutex_;
    std::ostream& stream_;
};

// Appends records to a UTF-8 file, rotating it before a record that would
// make it reach max_bytes (its bytes, line break included, added to the
// file's size): the file becomes "<name>.1", older backups move
// up to "<name>.<backup_count>", the oldest is dropped. An empty file is
// never rotated; max_bytes 0 turns rotation off; backup_count 0 keeps
// appending to the one file. When the rotation fails (the file or a backup
// held open elsewhere), the record is still appended to the current file, a
// diagnostic is printed to standard error once per run of failures, and the
// rotation is tried again before the next record. The file itself is moved
// aside first and the backups are shifted only once that worked, so a log
// file held open elsewhere costs no backup, however many records fail.
class RotatingFileHandler : public LogHandler {
public:
    using RenameFn = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;

    // Opens (creates) the file at once; throws qv::OSError when it cannot.
    // `rename` moves a file (std::filesystem::rename when empty; tests put a
    // refusing one here).
    RotatingFileHandler(std::filesystem::path path, long long max_bytes, int backup_count, RenameFn rename = {});
    ~RotatingFileHandler() override;
    RotatingFileHandler(const RotatingFileHandler&) = delete;
    RotatingFileHandler& operator=(const RotatingFileHandler&) = delete;

    void handle(const LogRecord& record) override;
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    bool should_rotate(std::size_t record_bytes);
    void rotate();  // throws std::filesystem::filesystem_error
    void open();    // throws qv::OSError

    std::mutex mutex_;
    std::filesystem::path path_;
    long long max_bytes_;
    int backup_count_;
    RenameFn rename_;
    std::FILE* file_ = nullptr;
    bool rotation_failing_ = false;
};

namespace detail {
template <class... A>
inline constexpr bool is_arg_list =
    sizeof...(A) == 1 && (std::is_same_v<std::remove_cvref_t<A>, std::vector<Json>> && ...);
}

class Logger {
public:
    explicit Logger(std::string name, int level = LEVEL_NOTSET);

    const std::string& name() const noexcept { return name_; }
    // The logger's own threshold; NOTSET defers to the root's.
    int level() const;
    void set_level(int level);
    int effective_level() const;
    bool is_enabled_for(int level) const { return level >= effective_level(); }
    // Whether records also go to the root's handlers.
    bool propagate() const;
    void set_propagate(bool propagate);

    void add_handler(std::shared_ptr<LogHandler> handler);
    void clear_handlers();
    std::vector<std::shared_ptr<LogHandler>> handlers() const;
    bool has_handlers() const;

    // Logs at `level`; `exc` adds the exception's text below the line.
    void log(int level, std::string_view fmt, const std::vector<Json>& args = {}, std::exception_ptr exc = nullptr);

    void debug(std::string_view fmt, const std::vector<Json>& args) { log(LEVEL_DEBUG, fmt, args); }
    void info(std::string_view fmt, const std::vector<Json>& args) { log(LEVEL_INFO, fmt, args); }
    void warning(std::string_view fmt, const std::vector<Json>& args) { log(LEVEL_WARNING, fmt, args); }
    void error(std::string_view fmt, const std::vector<Json>& args) { log(LEVEL_ERROR, fmt, args); }
    void critical(std::string_view fmt, const std::vector<Json>& args) { log(LEVEL_CRITICAL, fmt, args); }
    // ERROR with the exception being handled (std::current_exception()).
    void exception(std::string_view fmt, const std::vector<Json>& args) {
        log(LEVEL_ERROR, fmt, args, std::current_exception());
    }

    template <class... A>
        requires(!detail::is_arg_list<A...>)
    void debug(std::string_view fmt, A&&... args) {
        if (is_enabled_for(LEVEL_DEBUG)) log(LEVEL_DEBUG, fmt, {Json(std::forward<A>(args))...});
    }
    template <class... A>
        requires(!detail::is_arg_list<A...>)
    void info(std::string_view fmt, A&&... args) {
        if (is_enabled_for(LEVEL_INFO)) log(LEVEL_INFO, fmt, {Json(std::forward<A>(args))...});
    }
    template <class... A>
        requires(!detail::is_arg_list<A...>)
    void warning(std::string_view fmt, A&&... args) {
        if (is_enabled_for(LEVEL_WARNING)) log(LEVEL_WARNING, fmt, {Json(std::forward<A>(args))...});
    }
    template <class... A>
        requires(!detail::is_arg_list<A...>)
    void error(std::string_view fmt, A&&... args) {
        if (is_enabled_for(LEVEL_ERROR)) log(LEVEL_ERROR, fmt, {Json(std::forward<A>(args))...});
    }
    template <class... A>
        requires(!detail::is_arg_list<A...>)
    void critical(std::string_view fmt, A&&... args) {
        if (is_enabled_for(LEVEL_CRITICAL)) log(LEVEL_CRITICAL, fmt, {Json(std::forward<A>(args))...});
    }
    template <class... A>
        requires(!detail::is_arg_list<A...>)
    void exception(std::string_view fmt, A&&... args) {
        if (is_enabled_for(LEVEL_ERROR)) log(LEVEL_ERROR, fmt, {Json(std::forward<A>(args))...}, std::current_exception());
    }

private:
    bool call_handlers(const LogRecord& record);

    std::string name_;
    mutable std::mutex mutex_;
    int level_;
    bool propagate_ = true;
    std::vector<std::shared_ptr<LogHandler>> handlers_;
};

// Points the logger at the log file and standard error (see the header
// comment): creates the file's folder, replaces the logger's handlers with a
// RotatingFileHandler and a StreamHandler on standard error, sets the level
// from its name (INFO for an unknown one) and stops propagation to the root.
// Throws qv::OSError when the folder or the file cannot be made.
Logger& setup_logger(const std::filesystem::path& log_path, std::string_view level = "INFO",
                     long long max_bytes = LOG_MAX_BYTES, int backup_count = LOG_BACKUP_COUNT);

// The logger. In a process that never called setup_logger it makes sure that
// records of INFO and above reach standard error (through the root).
Logger& get_logger();

// The process-wide root that a logger's records propagate to (threshold
// WARNING until get_logger's fallback sets INFO).
Logger& root_logger();

// Seams for tests and tools: the clock that stamps records, and the stream
// that console handlers created afterwards (and diagnostics) write to.
// nullptr restores the system clock / std::cerr.
void set_log_clock(Clock* clock);
void set_console_stream(std::ostream* stream);

namespace detail {
// Detaches every handler and restores the initial thresholds (tests only).
void reset_logging();
}  // namespace detail

}  // namespace qv::core
