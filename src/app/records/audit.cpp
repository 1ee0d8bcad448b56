#include "app/records/audit.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "app/records/file_lock.h"
#include "app/records/paths.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/number.h"
#include "base/text.h"
#include "base/utf.h"
#include "core/logger.h"

namespace qv::app {

namespace fs = std::filesystem;

namespace {

const char* legacy_category(const std::string& name) {
    static const std::pair<const char*, const char*> table[] = {
        {"CALIBRATION", "SETTINGS"},      {"PROFILE_SAVED", "PROFILE"},  {"PROFILE_RUNTIME_SAVED", "PROFILE"},
        {"PROFILE_REJECTED", "PROFILE"},  {"WATCHER_STARTED", "STATUS"}, {"WATCHER_STOPPED", "STATUS"},
        {"TRIGGER_RESULT", "STATUS"},     {"SEND_ATTEMPT", "STATUS"},    {"SEND_RESULT", "STATUS"},
        {"ERROR", "STATUS"}};
    for (const auto& [old_name, category] : table) {
        if (name == old_name) return category;
    }
    return nullptr;
}

bool is_base_key(const std::string& key) {
    return key == "event_id" || key == "timestamp" || key == "event" || key == "event_detail" || key == "detail";
}

// Logs an undecodable line of a trail once per process, however often the
// trail is read.
void report_undecodable(const fs::path& trail, std::size_t number, const std::string& reason) {
    static std::mutex mutex;
    static std::set<std::pair<std::string, std::size_t>> reported;
    {
        std::lock_guard lock(mutex);
        if (!reported.emplace(path_text(trail), number).second) return;
    }
    core::get_logger().warning("AUDIT_LINE_SKIPPED | path=%s line=%s reason=%s", path_text(trail),
                               static_cast<long long>(number), reason);
}

// The trail is read in pieces of this size (a longer line grows the piece
// to hold it whole).
constexpr std::size_t CHUNK_BYTES = 256 * 1024;
// A position remembers a checksum of this many bytes before it.
constexpr std::size_t TAIL_BYTES = 64;

// FNV-1a, 64 bits.
unsigned long long checksum(std::string_view bytes) {
    unsigned long long h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The complete lines of a trail after a position, one at a time. A line
// ends at "\n", "\r\n" or a "\r" followed by anything else; a "\r" at
// the very end may still be the first half of a "\r\n" and, like any last
// line without its end, waits for the rest.
class LineScanner {
public:
    LineScanner(FileReader& file, const AuditPosition& from) : file_(file), position_(from) {
        // The bytes before the position are kept for the tail checksums.
        const std::size_t history = static_cast<std::size_t>(std::min<unsigned long long>(from.offset, TAIL_BYTES));
        buf_start_ = from.offset - history;
        read_more(history);
        cur_ = history;
    }

    // The checksum of the bytes just before the starting position as they
    // are now (the same as the position's when the file kept them).
    unsigned long long start_tail() const { return checksum(std::string_view(buf_).substr(0, cur_)); }

    // The next complete line (without its end) and the position after it;
    // false when no complete line is left.
    bool next(std::string_view& line, AuditPosition& after) {
        while (true) {
            std::size_t i = cur_;
            const std::size_t n = buf_.size();
            while (i < n && buf_[i] != '\n' && buf_[i] != '\r') ++i;
            if (i < n) {
                std::size_t end = i + 1;
                if (buf_[i] == '\r') {
                    if (i + 1 == n) {
                        if (!read_more(0)) return false;
                        continue;
                    }
                    if (buf_[i + 1] == '\n') end = i + 2;
                }
                line = std::string_view(buf_).substr(cur_, i - cur_);
                cur_ = end;
                position_.offset = buf_start_ + end;
                position_.lines += 1;
                const std::size_t k = std::min(end, TAIL_BYTES);
                position_.tail = checksum(std::string_view(buf_).substr(end - k, k));
                after = position_;
                return true;
            }
            if (!read_more(0)) return false;
        }
    }

private:
    // Appends the next piece of the file to the buffer (at least `at_least`
    // bytes when there are that many), dropping what lies well behind the
    // current line. False at the end of the file.
    bool read_more(std::size_t at_least) {
        const unsigned long long have = buf_start_ + buf_.size();
        if (have >= file_.size()) return false;
        // Keep the current line and TAIL_BYTES before it.
        const std::size_t drop = cur_ > TAIL_BYTES ? cur_ - TAIL_BYTES : 0;
        if (drop > 0) {
            buf_.erase(0, drop);
            buf_start_ += drop;
            cur_ -= drop;
        }
        const std::size_t want = static_cast<std::size_t>(
            std::min<unsigned long long>(std::max(CHUNK_BYTES, at_least), file_.size() - have));
        const std::size_t old = buf_.size();
        buf_.resize(old + want);
        const std::size_t got = file_.read_at(have, buf_.data() + old, want);
        buf_.resize(old + got);
        return got > 0;
    }

    FileReader& file_;
    AuditPosition position_;
    std::string buf_;
    unsigned long long buf_start_ = 0;
    std::size_t cur_ = 0;
};

// A complete line as a record: nothing when it is blank, not JSON or not an
// object, or (logged once) not valid UTF-8.
std::optional<Json> record_of(const fs::path& trail, std::string_view raw, unsigned long long number) {
    if (auto err = utf8_decode_error(raw)) {
        // A line cut inside a character, or a damaged byte: skipped like
        // any other line that does not parse.
        report_undecodable(trail, static_cast<std::size_t>(number), *err);
        return std::nullopt;
    }
    std::string line = strip(raw);
    if (line.empty()) return std::nullopt;
    Json record;
    try {
        record = parse_json(line);
    } catch (const JsonError&) {
        return std::nullopt;  // damaged, or cut by a writer that died
    }
    if (!record.is_object()) return std::nullopt;
    return record;
}

}  // namespace

std::string normalize_audit_event(const Json& event) {
    std::string name = strip(truthy(event) ? to_text(event) : std::string());
    for (const char* category : AUDIT_EVENTS) {
        if (name == category) return name;
    }
    if (const char* category = legacy_category(name)) return category;
    return "STATUS";
}

std::string audit_line(const Json& record) { return dump_line(record); }

std::string append_audit(const Json& event, const AuditAppend& options) {
    Clock& clock = options.clock ? *options.clock : system_clock();
    Random& random = options.random ? *options.random : system_random();
    std::string category = normalize_audit_event(event);
    std::string event_id = random.uuid4();
    Json record = Json::object();
    record["event_id"] = event_id;
    record["timestamp"] = iso_local(clock.wall());
    record["event"] = category;
    record["event_detail"] = truthy(options.event_detail) ? to_text(options.event_detail) : std::string();
    record["detail"] = options.detail.is_object() ? options.detail : Json::object();
    if (options.fields.is_object()) {
        for (auto it = options.fields.begin(); it != options.fields.end(); ++it) {
            if (!is_base_key(it.key())) record[it.key()] = it.value();
        }
    }
    fs::path target = options.path ? *options.path : audit_path();
    make_dirs(target.parent_path());
    std::string line = audit_line(record);
    // One write of the whole line on an append-mode handle (CR LF on Windows),
    // made while holding the lock beside the trail: not every file system
    // keeps concurrent appends of threads and processes apart by itself.
    fs::path lock_path = target;
    lock_path += ".lock";
    detail::FileLock lock(lock_path);
    // A writer that died in the middle of a line left it without its end:
    // end it first, so that only the torn line is lost and not this record.
    // (A new string rather than an insert at the front: GCC 12 warns falsely
    // about an overlapping copy in the inlined insert.)
    if (ends_mid_line(target)) line = "\n" + line;
    append_line(target, line, /*durable=*/true);
    return event_id;
}

AuditReader::AuditReader(std::optional<fs::path> path) : path_(path ? std::move(*path) : audit_path()) {}

namespace {

// Opens the trail for a read from `position`, which is moved to the start
// (and `restarted` set) when it does not hold for the file found now.
// Nothing when there is no trail.
std::unique_ptr<FileReader> open_trail(const fs::path& path, AuditPosition& position, bool& restarted) {
    std::unique_ptr<FileReader> file;
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        try {
            file = std::make_unique<FileReader>(path);
        } catch (const FileNotFoundError&) {
            // removed in the meantime
        }
    }
    if (!file) {
        restarted = !position.at_start();
        position = AuditPosition{};
        return nullptr;
    }
    if (!position.at_start() && (file->identity() != position.file || file->size() < position.offset)) {
        restarted = true;
        position = AuditPosition{};
    }
    position.file = file->identity();
    return file;
}

// Hands `scan` the trail's lines after `position`, which is first moved to
// the start (and `restarted` set) when it no longer holds for the file found
// now. Nothing is scanned when there is no trail or nothing new.
template <class Scan>
void scan_trail(const fs::path& path, AuditPosition& position, bool& restarted, Scan&& scan) {
    restarted = false;
    std::unique_ptr<FileReader> file = open_trail(path, position, restarted);
    if (!file || file->size() == position.offset) return;  // nothing new
    std::optional<LineScanner> lines;
    lines.emplace(*file, position);
    if (!position.at_start() && lines->start_tail() != position.tail) {
        // The bytes before the position are no longer those it was taken
        // after: the trail was rewritten in place.
        restarted = true;
        position = AuditPosition{};
        position.file = file->identity();
        lines.emplace(*file, position);
    }
    scan(*lines);
}

}  // namespace

std::size_t AuditReader::read(const std::function<bool(const Json&, const AuditPosition&)>& visit,
                              std::size_t max_records) {
    std::size_t delivered = 0;
    scan_trail(path_, position_, restarted_, [&](LineScanner& lines) {
        std::string_view raw;
        AuditPosition after;
        while (lines.next(raw, after)) {
            std::optional<Json> record = record_of(path_, raw, after.lines);
            if (!record) {
                position_ = after;
                continue;
            }
            const bool more = visit(*record, after);
            position_ = after;
            ++delivered;
            if (!more || delivered == max_records) break;
        }
    });
    return delivered;
}

namespace {

// How many lines a long scan takes between two questions to its stop check.
constexpr unsigned long long STOP_CHECK_LINES = 1024;

// Whether a scan that has just taken `line` lines of the trail gives up.
bool told_to_stop(const std::function<bool()>& stop, unsigned long long line) {
    return stop && line % STOP_CHECK_LINES == 0 && stop();
}

}  // namespace

std::size_t AuditReader::skip_lines(const std::function<bool()>& stop) {
    std::size_t count = 0;
    scan_trail(path_, position_, restarted_, [&](LineScanner& lines) {
        std::string_view raw;
        AuditPosition after;
        while (lines.next(raw, after)) {
            if (raw.find_first_not_of(" \t\f\v") != std::string_view::npos) ++count;
            position_ = after;
            if (told_to_stop(stop, after.lines)) break;
        }
    });
    return count;
}

bool AuditReader::seek_after_id(const std::string& id, const std::function<bool()>& stop) {
    restarted_ = false;
    position_ = AuditPosition{};
    std::unique_ptr<FileReader> file = open_trail(path_, position_, restarted_);
    if (!file) return false;
    LineScanner lines(*file, position_);
    std::string_view raw;
    AuditPosition after;
    while (lines.next(raw, after)) {
        if (told_to_stop(stop, after.lines)) break;
        // Only a line that holds the id, or an escape that could spell it,
        // can be its record; the others are only checked for what is logged.
        if (raw.find(id) == std::string_view::npos && raw.find('\\') == std::string_view::npos) {
            if (auto err = utf8_decode_error(raw)) report_undecodable(path_, static_cast<std::size_t>(after.lines), *err);
            continue;
        }
        std::optional<Json> record = record_of(path_, raw, after.lines);
        if (!record) continue;
        auto found = record->find("event_id");
        if (found != record->end() && found->is_string() && found->get_ref<const std::string&>() == id) {
            position_ = after;
            return true;
        }
    }
    position_ = AuditPosition{};
    position_.file = file->identity();
    return false;
}

bool iter_audit(const std::function<bool(const Json&)>& visit, const std::optional<std::string>& after_id,
                const std::optional<fs::path>& path) {
    AuditReader reader(path);
    if (after_id && !reader.seek_after_id(*after_id)) return false;
    reader.read([&](const Json& record, const AuditPosition&) { return visit(record); });
    return true;
}

AuditRead read_audit(const std::optional<std::string>& after_id, const std::optional<fs::path>& path) {
    AuditRead out;
    out.cursor_found = iter_audit(
        [&](const Json& record) {
            out.records.push_back(record);
            return true;
        },
        after_id, path);
    return out;
}

void write_audit_upload_status(const Json& payload) { atomic_write_json(audit_upload_status_path(), payload); }

Json read_audit_upload_status() {
    fs::path target = audit_upload_status_path();
    std::error_code ec;
    if (!fs::is_regular_file(target, ec)) return Json{{"ok", true}, {"pending", 0}, {"stale", false}};
    Json data;
    try {
        data = parse_json(read_text(target));
    } catch (const ValueError&) {  // not JSON, or not UTF-8 text
        return Json{{"ok", false}, {"pending", 0}, {"stale", true}, {"error", "status unreadable"}};
    } catch (const OSError&) {
        return Json{{"ok", false}, {"pending", 0}, {"stale", true}, {"error", "status unreadable"}};
    }
    if (data.is_object()) return data;
    return Json{{"ok", false}, {"stale", true}};
}

}  // namespace qv::app
