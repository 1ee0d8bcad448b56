#include "core/logger.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <system_error>
#include <typeinfo>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/repr.h"
#include "base/text.h"

namespace qv::core {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr std::string_view kLineBreak = "\r\n";
#else
constexpr std::string_view kLineBreak = "\n";
#endif

std::atomic<Clock*> g_clock{nullptr};
std::atomic<std::ostream*> g_console{nullptr};

Clock& log_clock() {
    Clock* c = g_clock.load();
    return c ? *c : system_clock();
}

std::ostream& console() {
    std::ostream* s = g_console.load();
    return s ? *s : std::cerr;
}

// Diagnostics about the logging itself go straight to the console.
std::mutex g_diag_mutex;
void diagnostic(const std::string& text) {
    std::lock_guard lock(g_diag_mutex);
    std::ostream& out = console();
    out << text << '\n';
    out.flush();
}

std::string type_name_of(const std::type_info& type) {
#if defined(__GNUC__)
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && demangled) {
        std::string name(demangled);
        std::free(demangled);
        return name;
    }
#endif
    return type.name();
}

// The text of an exception and of the chain of causes it was raised from.
std::string exception_text(std::exception_ptr exc) {
    std::string out;
    int depth = 0;
    while (exc && depth < 16) {
        std::exception_ptr next;
        std::string line;
        try {
            std::rethrow_exception(exc);
        } catch (const Error& e) {
            line = type_name_of(typeid(e)) + ": " + e.what();
            next = e.cause();
        } catch (const std::exception& e) {
            line = type_name_of(typeid(e)) + ": " + e.what();
        } catch (...) {
            line = "unknown exception";
        }
        if (!out.empty()) out += "\nThe above exception was raised from:\n";
        out += line;
        exc = next;
        ++depth;
    }
    return out;
}

}  // namespace

int level_from_name(std::string_view name) {
    const std::string key = upper(name);
    if (key == "CRITICAL" || key == "FATAL") return LEVEL_CRITICAL;
    if (key == "ERROR") return LEVEL_ERROR;
    if (key == "WARNING" || key == "WARN") return LEVEL_WARNING;
    if (key == "INFO") return LEVEL_INFO;
    if (key == "DEBUG") return LEVEL_DEBUG;
    if (key == "NOTSET") return LEVEL_NOTSET;
    return LEVEL_INFO;
}

std::string level_name(int level) {
    switch (level) {
        case LEVEL_CRITICAL: return "CRITICAL";
        case LEVEL_ERROR: return "ERROR";
        case LEVEL_WARNING: return "WARNING";
        case LEVEL_INFO: return "INFO";
        case LEVEL_DEBUG: return "DEBUG";
        case LEVEL_NOTSET: return "NOTSET";
        default: return "Level " + std::to_string(level);
    }
}

std::string format_record(const LogRecord& record) {
    std::string line = format_local_time(std::floor(record.created), LOG_DATE_FORMAT.data());
    line += ' ';
    line += level_name(record.level);
    line += ' ';
    line += record.message;
    if (!record.exc_text.empty()) {
        line += '\n';
        line += record.exc_text;
    }
    return line;
}

// ---------------------------------------------------------------- handlers

StreamHandler::StreamHandler(std::ostream& stream) : stream_(stream) {}

void StreamHandler::handle(const LogRecord& record) {
    std::string line = format_record(record);
    line += '\n';  // one write, not two: standard error is not buffered
    std::lock_guard lock(mutex_);
    stream_.write(line.data(), static_cast<std::streamsize>(line.size()));
    stream_.flush();
}

RotatingFileHandler::RotatingFileHandler(fs::path path, long long max_bytes, int backup_count, RenameFn rename)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count), rename_(std::move(rename)) {
    if (!rename_) rename_ = [](const fs::path& from, const fs::path& to) { fs::rename(from, to); };
    open();
}

RotatingFileHandler::~RotatingFileHandler() {
    if (file_) std::fclose(file_);
}

void RotatingFileHandler::open() {
    // Through the files layer, like every file of the program: no child
    // process inherits the log, and on Windows another program may still
    // move or delete it while it is open.
    file_ = open_for_writing(path_, WriteOpen::append);
    std::fseek(file_, 0, SEEK_END);
}

bool RotatingFileHandler::should_rotate(std::size_t record_bytes) {
    if (max_bytes_ <= 0 || backup_count_ <= 0 || !file_) return false;
    const long pos = std::ftell(file_);
    if (pos <= 0) return false;
    if (static_cast<long long>(pos) + static_cast<long long>(record_bytes) < max_bytes_) return false;
    std::error_code ec;
    if (fs::exists(path_, ec) && !fs::is_regular_file(path_, ec)) return false;
    return true;
}

void RotatingFileHandler::rotate() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    auto backup = [this](int n) {
        fs::path p = path_;
        p += "." + std::to_string(n);
        return p;
    };
    // Move the file aside before anything else: when it is held open
    // elsewhere this fails and no backup has been touched.
    fs::path aside = path_;
    aside += ".rotating";
    rename_(path_, aside);
    try {
        for (int n = backup_count_ - 1; n >= 1; --n) {
            const fs::path src = backup(n);
            if (fs::exists(src)) {
                const fs::path dst = backup(n + 1);
                if (fs::exists(dst)) fs::remove(dst);
                rename_(src, dst);
            }
        }
        const fs::path first = backup(1);
        if (fs::exists(first)) fs::remove(first);
        rename_(aside, first);
    } catch (...) {
        // Put the file back so that records keep going to it.
        std::error_code ec;
        if (!fs::exists(path_, ec)) fs::rename(aside, path_, ec);
        throw;
    }
}

void RotatingFileHandler::handle(const LogRecord& record) {
    std::string data = format_record(record);
    // Line breaks inside a record (an exception text) follow the platform too.
    if (kLineBreak != "\n") {
        std::string converted;
        for (char c : data) {
            if (c == '\n') converted += kLineBreak;
            else converted += c;
        }
        data.swap(converted);
    }
    data += kLineBreak;
    std::lock_guard lock(mutex_);
    // The limit is one of the file's size: the record counts by the bytes
    // it adds (a Korean character is three).
    if (should_rotate(data.size())) {
        try {
            rotate();
            rotation_failing_ = false;
        } catch (const std::exception& e) {
            if (!rotation_failing_) {
                diagnostic("--- Logging error ---\nCannot rotate the log file " + quoted(path_text(path_)) + ": " +
                           e.what() + "\nThe record is kept in the current file; the rotation is tried again.");
            }
            rotation_failing_ = true;
        }
    }
    if (!file_) {
        try {
            open();
        } catch (const std::exception& e) {
            diagnostic("--- Logging error ---\n" + std::string(e.what()) + "\nMessage: " + quoted(record.message));
            return;
        }
    }
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size() || std::fflush(file_) != 0) {
        const int err = errno;
        diagnostic("--- Logging error ---\nCannot write the log file " + quoted(path_text(path_)) + ": " +
                   std::strerror(err) + "\nMessage: " + quoted(record.message));
        std::fclose(file_);
        file_ = nullptr;
    }
}

// ---------------------------------------------------------------- loggers

Logger::Logger(std::string name, int level) : name_(std::move(name)), level_(level) {}

int Logger::level() const {
    std::lock_guard lock(mutex_);
    return level_;
}

void Logger::set_level(int level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}

int Logger::effective_level() const {
    const int own = level();
    if (own != LEVEL_NOTSET || this == &root_logger()) return own;
    return root_logger().level();
}

bool Logger::propagate() const {
    std::lock_guard lock(mutex_);
    return propagate_;
}

void Logger::set_propagate(bool propagate) {
    std::lock_guard lock(mutex_);
    propagate_ = propagate;
}

void Logger::add_handler(std::shared_ptr<LogHandler> handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

void Logger::clear_handlers() {
    std::lock_guard lock(mutex_);
    handlers_.clear();
}

std::vector<std::shared_ptr<LogHandler>> Logger::handlers() const {
    std::lock_guard lock(mutex_);
    return handlers_;
}

bool Logger::has_handlers() const {
    std::lock_guard lock(mutex_);
    return !handlers_.empty();
}

bool Logger::call_handlers(const LogRecord& record) {
    std::vector<std::shared_ptr<LogHandler>> own;
    bool up;
    {
        std::lock_guard lock(mutex_);
        own = handlers_;
        up = propagate_;
    }
    bool any = !own.empty();
    for (const auto& h : own) h->handle(record);
    Logger& root = root_logger();
    if (up && this != &root) any = root.call_handlers(record) || any;
    return any;
}

void Logger::log(int level, std::string_view fmt, const std::vector<Json>& args, std::exception_ptr exc) {
    try {
        if (!is_enabled_for(level)) return;
        std::string message;
        if (args.empty()) {
            message = std::string(fmt);
        } else {
            try {
                message = percent_format(fmt, args);
            } catch (const std::exception& e) {
                std::string shown;
                for (std::size_t i = 0; i < args.size(); ++i) shown += (i ? ", " : "") + repr_value(args[i]);
                diagnostic("--- Logging error ---\n" + std::string(e.what()) + "\nMessage: " + quoted(fmt) +
                           "\nArguments: (" + shown + (args.size() == 1 ? ",)" : ")"));
                return;
            }
        }
        const LogRecord record{level, std::move(message), log_clock().wall(), exc ? exception_text(exc) : ""};
        if (!call_handlers(record) && level >= LEVEL_WARNING) {
            // Nobody configured logging: the bare message still reaches the console.
            diagnostic(record.message);
        }
    } catch (...) {
        // Logging never throws into the code that logs.
    }
}

// ---------------------------------------------------------------- process-wide state

namespace {

std::mutex g_setup_mutex;

Logger& watcher_logger() {
    static Logger* logger = new Logger(std::string(LOGGER_NAME));
    return *logger;
}

}  // namespace

Logger& root_logger() {
    static Logger* root = new Logger("root", LEVEL_WARNING);
    return *root;
}

Logger& setup_logger(const fs::path& log_path, std::string_view level, long long max_bytes, int backup_count) {
    std::lock_guard lock(g_setup_mutex);
    if (log_path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(log_path.parent_path(), ec);
        if (ec) {
            throw OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": " +
                              quoted(path_text(log_path.parent_path())),
                          ec.value());
        }
    }
    Logger& logger = watcher_logger();
    logger.clear_handlers();
    logger.set_level(level_from_name(level));
    logger.set_propagate(false);
    auto file = std::make_shared<RotatingFileHandler>(log_path, max_bytes, backup_count);
    logger.add_handler(std::move(file));
    logger.add_handler(std::make_shared<StreamHandler>(console()));
    return logger;
}

Logger& get_logger() {
    Logger& logger = watcher_logger();
    if (logger.has_handlers()) return logger;
    std::lock_guard lock(g_setup_mutex);
    Logger& root = root_logger();
    if (!root.has_handlers()) {
        root.add_handler(std::make_shared<StreamHandler>(console()));
        root.set_level(LEVEL_INFO);
    }
    return logger;
}

void set_log_clock(Clock* clock) { g_clock.store(clock); }
void set_console_stream(std::ostream* stream) { g_console.store(stream); }

namespace detail {

void reset_logging() {
    std::lock_guard lock(g_setup_mutex);
    Logger& logger = watcher_logger();
    logger.clear_handlers();
    logger.set_level(LEVEL_NOTSET);
    logger.set_propagate(true);
    Logger& root = root_logger();
    root.clear_handlers();
    root.set_level(LEVEL_WARNING);
}

}  // namespace detail

}  // namespace qv::core
