#include "app/records/audit.h"

#include <cmath>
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

// Splits bytes into lines at "\r\n", "\r" and "\n" (text-mode reading).
std::vector<std::string_view> text_lines(std::string_view bytes) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n' || bytes[i] == '\r') {
            lines.push_back(bytes.substr(start, i - start));
            if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < bytes.size()) lines.push_back(bytes.substr(start));
    return lines;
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

bool iter_audit(const std::function<bool(const Json&)>& visit, const std::optional<std::string>& after_id,
                const std::optional<fs::path>& path) {
    fs::path target = path ? *path : audit_path();
    std::error_code ec;
    bool passed = !after_id.has_value();
    if (!fs::is_regular_file(target, ec)) return passed;
    std::string bytes = read_bytes(target);
    std::size_t number = 0;
    for (std::string_view raw : text_lines(bytes)) {
        ++number;
        if (auto err = utf8_decode_error(raw)) {
            // A line cut inside a character, or a damaged byte: skipped like
            // any other line that does not parse.
            report_undecodable(target, number, *err);
            continue;
        }
        std::string line = strip(raw);
        if (line.empty()) continue;
        Json record;
        try {
            record = parse_json(line);
        } catch (const JsonError&) {
            continue;  // a line still being written, or damaged
        }
        if (!record.is_object()) continue;
        if (passed) {
            if (!visit(record)) return true;
            continue;
        }
        auto id = record.find("event_id");
        if (id != record.end() && id->is_string() && id->get<std::string>() == *after_id) passed = true;
    }
    return passed;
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
