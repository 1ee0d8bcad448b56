#include "app/records/audit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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
// A position's check covers the file's first HEAD_BYTES, the first
// HEAD_BYTES of the last line with content before it, and the TAIL_BYTES
// just before it (see AuditPosition).
constexpr std::size_t HEAD_BYTES = 4096;
constexpr std::size_t TAIL_BYTES = 64;

// A 64-bit checksum of some bytes, eight at a time; any change of a single
// word changes it. Kept only in memory.
unsigned long long checksum(std::string_view bytes) {
    auto mix = [](unsigned long long h, unsigned long long w) {
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        return h ^ (h >> 29);
    };
    unsigned long long h = 0x9e3779b97f4a7c15ull ^ bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        unsigned long long w;
        std::memcpy(&w, bytes.data() + i, 8);
        h = mix(h, w);
    }
    unsigned long long w = 0;
    if (i < bytes.size()) std::memcpy(&w, bytes.data() + i, bytes.size() - i);
    return mix(mix(h, w), 0xc4ceb9fe1a85ec53ull);
}

// The three parts of a check as one (a part equal to another, as when the
// file's head is the mark line, cancels nothing).
unsigned long long combine(unsigned long long head, unsigned long long mark, unsigned long long tail) {
    const unsigned long long parts[] = {head, mark, tail};
    return checksum(std::string_view(reinterpret_cast<const char*>(parts), sizeof parts));
}

// Where the check's bytes just before `offset` begin: after the covered
// part of the mark line, at most TAIL_BYTES back.
unsigned long long tail_begin(unsigned long long offset, unsigned long long mark, unsigned long long mark_len) {
    return std::max(mark + mark_len, offset - std::min<unsigned long long>(offset, TAIL_BYTES));
}

// Whether a line (without its end) holds more than white space.
bool has_content(std::string_view line) { return line.find_first_not_of(" \t\f\v") != std::string_view::npos; }

// The checksums of a position's first two parts, which a scan from it
// carries on.
struct Sums {
    unsigned long long head = 0;  // of the file's first min(HEAD_BYTES, offset) bytes
    unsigned long long mark = checksum({});  // of the covered part of the mark line
};

// The sums of `position` when it holds for the file as it is now (same
// bytes where its check looks), else nothing. The file's identity and
// size were checked before. A few small reads: an unchanged trail is
// polled often.
std::optional<Sums> sums_if_holds(FileReader& file, const AuditPosition& position) {
    const unsigned long long offset = position.offset;
    const unsigned long long mark_end = position.mark + position.mark_len;
    if (mark_end > offset || position.mark_len > HEAD_BYTES) return std::nullopt;
    std::string head(static_cast<std::size_t>(std::min<unsigned long long>(offset, HEAD_BYTES)), '\0');
    if (file.read_at(0, head.data(), head.size()) != head.size()) return std::nullopt;
    // The mark line and the bytes before the position: from the head when
    // they lie in it, else in one read when close together, else in two.
    const unsigned long long tail_from = tail_begin(offset, position.mark, position.mark_len);
    std::string near;
    std::string_view mark_bytes, tail_bytes;
    auto read = [&](unsigned long long from, unsigned long long to) {
        const std::size_t n = static_cast<std::size_t>(to - from);
        const std::size_t at = near.size();
        near.resize(at + n);
        if (file.read_at(from, near.data() + at, n) != n) return false;
        return true;
    };
    if (offset <= head.size()) {
        mark_bytes = std::string_view(head).substr(position.mark, position.mark_len);
        tail_bytes = std::string_view(head).substr(tail_from);
    } else if (offset - position.mark <= 2 * HEAD_BYTES) {
        if (!read(position.mark, offset)) return std::nullopt;
        mark_bytes = std::string_view(near).substr(0, position.mark_len);
        tail_bytes = std::string_view(near).substr(tail_from - position.mark);
    } else {
        if (!read(position.mark, mark_end) || !read(tail_from, offset)) return std::nullopt;
        mark_bytes = std::string_view(near).substr(0, position.mark_len);
        tail_bytes = std::string_view(near).substr(position.mark_len);
    }
    Sums sums{checksum(head), checksum(mark_bytes)};
    if (combine(sums.head, sums.mark, checksum(tail_bytes)) != position.check) return std::nullopt;
    return sums;
}

// The complete lines of a trail after a position, one at a time, and the
// position after the last one taken. A line ends at "\n", "\r\n" or a
// "\r" followed by anything else; a "\r" at the very end may still be the
// first half of a "\r\n" and, like any last line without its end, waits
// for the rest.
class LineScanner {
public:
    // `sums` are those of `from` (sums_if_holds; the defaults at the start).
    LineScanner(FileReader& file, const AuditPosition& from, const Sums& sums)
        : file_(file), position_(from), mark_sum_(sums.mark) {
        // The bytes before the position are kept for the checks: all of
        // them while the file's head is still being read.
        const std::size_t history = static_cast<std::size_t>(
            from.offset < HEAD_BYTES ? from.offset : std::min<unsigned long long>(from.offset, TAIL_BYTES));
        buf_start_ = from.offset - history;
        read_more(history);
        cur_ = history;
        if (from.offset < HEAD_BYTES) {
            head_ = buf_.substr(0, HEAD_BYTES);
        } else {
            head_sum_ = sums.head;
        }
    }

    // The next complete line (without its end); false when no complete
    // line is left.
    bool next(std::string_view& line) {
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
                if (has_content(line)) {
                    position_.mark = buf_start_ + cur_;
                    position_.mark_len = std::min<unsigned long long>(end - cur_, HEAD_BYTES);
                    mark_sum_.reset();
                }
                cur_ = end;
                position_.offset = buf_start_ + end;
                position_.lines += 1;
                return true;
            }
            if (!read_more(0)) return false;
        }
    }

    // How many lines lie before the position after the last line taken.
    unsigned long long lines() const { return position_.lines; }

    // The position right after the last line taken.
    const AuditPosition& position() {
        const unsigned long long offset = position_.offset;
        unsigned long long head;
        if (offset >= HEAD_BYTES) {
            if (!head_sum_) head_sum_ = checksum(head_);
            head = *head_sum_;
        } else {
            head = checksum(std::string_view(head_).substr(0, static_cast<std::size_t>(offset)));
        }
        const unsigned long long from = tail_begin(offset, position_.mark, position_.mark_len);
        const unsigned long long tail = checksum(std::string_view(buf_).substr(
            static_cast<std::size_t>(from - buf_start_), static_cast<std::size_t>(offset - from)));
        position_.check = combine(head, mark_sum(), tail);
        return position_;
    }

private:
    unsigned long long mark_sum() {
        if (!mark_sum_) {
            mark_sum_ = checksum(std::string_view(buf_).substr(static_cast<std::size_t>(position_.mark - buf_start_),
                                                               static_cast<std::size_t>(position_.mark_len)));
        }
        return *mark_sum_;
    }

    // Appends the next piece of the file to the buffer (at least `at_least`
    // bytes when there are that many), dropping what lies well behind the
    // current line. False at the end of the file.
    bool read_more(std::size_t at_least) {
        const unsigned long long have = buf_start_ + buf_.size();
        if (have >= file_.size()) return false;
        // Keep the current line and TAIL_BYTES before it; the mark line's
        // checksum is taken before its bytes go.
        const std::size_t drop = cur_ > TAIL_BYTES ? cur_ - TAIL_BYTES : 0;
        if (drop > 0) {
            if (!mark_sum_ && position_.mark < buf_start_ + drop) mark_sum();
            buf_.erase(0, drop);
            buf_start_ += drop;
            cur_ -= drop;
        }
        const std::size_t want = static_cast<std::size_t>(
            std::min<unsigned long long>(std::max(CHUNK_BYTES, at_least), file_.size() - have));
        const std::size_t old = buf_.size();
        buf_.resize(old + want);
        std::size_t got = 0;
        try {
            got = file_.read_at(have, buf_.data() + old, want);
        } catch (...) {
            buf_.resize(old);  // the position after the last line taken stays known
            throw;
        }
        buf_.resize(old + got);
        return got > 0;
    }

    FileReader& file_;
    AuditPosition position_;
    std::optional<unsigned long long> mark_sum_;  // nothing until taken
    std::string head_;                           // the file's first bytes, while they matter
    std::optional<unsigned long long> head_sum_;  // of the file's first HEAD_BYTES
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
    if (!file) return;
    Sums sums;
    if (!position.at_start()) {
        if (std::optional<Sums> now = sums_if_holds(*file, position)) {
            sums = *now;
        } else {
            // The bytes before the position are no longer those it was
            // taken after: the trail was written anew.
            restarted = true;
            position = AuditPosition{};
            position.file = file->identity();
        }
    }
    if (file->size() == position.offset) return;  // nothing new
    LineScanner lines(*file, position, sums);
    scan(lines);
}

}  // namespace

std::size_t AuditReader::read(const std::function<bool(const Json&, const AuditPosition&)>& visit,
                              std::size_t max_records) {
    std::size_t delivered = 0;
    scan_trail(path_, position_, restarted_, [&](LineScanner& lines) {
        // Lines without a record move the position too (taken once they
        // are passed, or when reading fails after them).
        bool passed = false;
        auto next = [&](std::string_view& raw) {
            try {
                return lines.next(raw);
            } catch (...) {
                if (passed) position_ = lines.position();
                throw;
            }
        };
        std::string_view raw;
        while (next(raw)) {
            std::optional<Json> record = record_of(path_, raw, lines.lines());
            if (!record) {
                passed = true;
                continue;
            }
            const AuditPosition& after = lines.position();
            const bool more = visit(*record, after);
            position_ = after;
            passed = false;
            ++delivered;
            if (!more || delivered == max_records) break;
        }
        if (passed) position_ = lines.position();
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
        try {
            while (lines.next(raw)) {
                if (has_content(raw)) ++count;
                if (told_to_stop(stop, lines.lines())) break;
            }
        } catch (...) {
            position_ = lines.position();
            throw;
        }
        position_ = lines.position();
    });
    return count;
}

bool AuditReader::seek_after_id(const std::string& id, const std::function<bool()>& stop) {
    restarted_ = false;
    position_ = AuditPosition{};
    std::unique_ptr<FileReader> file = open_trail(path_, position_, restarted_);
    if (!file) return false;
    LineScanner lines(*file, position_, Sums{});
    std::string_view raw;
    while (lines.next(raw)) {
        if (told_to_stop(stop, lines.lines())) break;
        // Only a line that holds the id, or an escape that could spell it,
        // can be its record; the others are only checked for what is logged.
        if (raw.find(id) == std::string_view::npos && raw.find('\\') == std::string_view::npos) {
            if (auto err = utf8_decode_error(raw)) report_undecodable(path_, static_cast<std::size_t>(lines.lines()), *err);
            continue;
        }
        std::optional<Json> record = record_of(path_, raw, lines.lines());
        if (!record) continue;
        auto found = record->find("event_id");
        if (found != record->end() && found->is_string() && found->get_ref<const std::string&>() == id) {
            position_ = lines.position();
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
