#include "app/records/runtime_status.h"

#include <cmath>

#include "app/records/file_lock.h"
#include "app/records/paths.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/repr.h"


namespace qv::app {

namespace fs = std::filesystem;

namespace {

using Member = Json RuntimeStatus::*;

constexpr std::array<const char*, 13> kNames = {
    "state",     "watcher_pid", "heartbeat_at", "instrument", "looking_for",     "required_qty",  "last_quote",
    "last_pnl",  "threshold",   "last_action",  "last_error", "profile_version", "engine_version"};

constexpr std::array<Member, 13> kMembers = {
    &RuntimeStatus::state,       &RuntimeStatus::watcher_pid,    &RuntimeStatus::heartbeat_at,
    &RuntimeStatus::instrument,  &RuntimeStatus::looking_for,    &RuntimeStatus::required_qty,
    &RuntimeStatus::last_quote,  &RuntimeStatus::last_pnl,       &RuntimeStatus::threshold,
    &RuntimeStatus::last_action, &RuntimeStatus::last_error,     &RuntimeStatus::profile_version,
    &RuntimeStatus::engine_version};

fs::path sibling(const fs::path& target, const char* suffix) {
    fs::path out = target;
    out += suffix;
    return out;
}

}  // namespace

const std::array<const char*, 13>& runtime_status_field_names() { return kNames; }

Json* RuntimeStatus::field(const std::string& name) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (name == kNames[i]) return &(this->*kMembers[i]);
    }
    return nullptr;
}

Json RuntimeStatus::to_dict() const {
    Json out = Json::object();
    for (std::size_t i = 0; i < kNames.size(); ++i) out[kNames[i]] = this->*kMembers[i];
    return out;
}

RuntimeStatus RuntimeStatus::from_dict(const Json& data) {
    RuntimeStatus status;
    if (!data.is_object()) return status;
    for (auto it = data.begin(); it != data.end(); ++it) {
        if (Json* f = status.field(it.key())) *f = it.value();
    }
    return status;
}

std::string now_iso(Clock& clock) { return iso_local(clock.wall()); }

std::string format_last_action(const std::string& text, Clock& clock) {
    std::string out = "(";  // not "(" + ...: GCC 12 warns falsely at -O3
    out += format_local_time(clock.wall(), "%H:%M:%S");
    out += ") ";
    out += text;
    return out;
}

Json status_snapshot(const RuntimeStatus& status) {
    Json out = Json::object();
    out["state"] = status.state;
    out["instrument"] = status.instrument;
    out["looking_for"] = status.looking_for;
    out["required_qty"] = status.required_qty;
    out["threshold"] = status.threshold;
    out["last_quote"] = status.last_quote;
    out["last_pnl"] = status.last_pnl;
    out["last_action"] = status.last_action;
    out["profile_version"] = status.profile_version;
    out["engine_version"] = status.engine_version;
    return out;
}

std::string detail::write_runtime_status_with(
    RuntimeStatus& status, const fs::path& target, Clock& clock,
    const std::function<void(const fs::path&, const fs::path&)>& replace) {
    status.heartbeat_at = now_iso(clock);
    std::string text = dump_state(status.to_dict());
    make_dirs(target.parent_path());
    // The watcher and the console both write the record: hold the lock
    // beside the file from the temporary write to the final replace, so that
    // writers replace the file one after the other.
    detail::FileLock lock(sibling(target, ".lock"));
    AtomicWriteOptions options;
    options.attempts = REPLACE_RETRY_COUNT;
    options.pause_seconds = REPLACE_RETRY_DELAY_SECONDS;
    options.clock = &clock;
    options.replace = replace;
    // Rewritten many times a second and rebuilt at every start: not worth a
    // flush to the disk each time.
    options.durable = false;
    atomic_write_text(target, text, options);
    return text;
}

void write_runtime_status(RuntimeStatus& status, const std::optional<fs::path>& path, Clock& clock) {
    detail::write_runtime_status_with(status, path ? *path : runtime_status_path(), clock, {});
}

namespace {

// The file's bytes: none when there is no regular file; `unreadable` when
// there is one that could not be read.
std::optional<std::string> status_bytes(const fs::path& target, bool& unreadable) {
    unreadable = false;
    std::error_code ec;
    if (!fs::is_regular_file(target, ec)) return std::nullopt;
    try {
        return read_bytes(target);
    } catch (const OSError&) {
        unreadable = true;
        return std::nullopt;
    }
}

RuntimeStatusFile status_from_bytes(std::optional<std::string> bytes, bool unreadable) {
    RuntimeStatusFile out;
    if (unreadable) {
        out.status.last_error = "corrupt runtime_status.json";
        return out;
    }
    if (!bytes) return out;
    out.bytes = std::move(bytes);
    Json data;
    try {
        data = parse_json(decode_text(*out.bytes));
    } catch (const ValueError&) {  // not JSON (JsonError), or bytes that are not UTF-8
        out.status.last_error = "corrupt runtime_status.json";
        return out;
    }
    if (data.is_object()) out.status = RuntimeStatus::from_dict(data);
    return out;
}

}  // namespace

RuntimeStatusFile read_runtime_status_file(const std::optional<fs::path>& path) {
    bool unreadable = false;
    std::optional<std::string> bytes = status_bytes(path ? *path : runtime_status_path(), unreadable);
    return status_from_bytes(std::move(bytes), unreadable);
}

RuntimeStatus read_runtime_status(const std::optional<fs::path>& path) { return read_runtime_status_file(path).status; }

namespace {

// Two values that write the same JSON text: same kind and value, and for a
// floating-point number the same sign (0.0 and -0.0 compare equal but are
// written differently; 1 and 1.0 likewise).
bool identical(const Json& a, const Json& b) {
    // A whole number is signed or unsigned as it came; both are written alike.
    if (a.is_number_integer() && b.is_number_integer()) return a == b;
    if (a.type() != b.type()) return false;
    if (a.is_number_float()) {
        const double x = a.get<double>(), y = b.get<double>();
        return x == y && std::signbit(x) == std::signbit(y);
    }
    return a == b;
}

bool identical(const RuntimeStatus& a, const RuntimeStatus& b) {
    return identical(a.state, b.state) && identical(a.watcher_pid, b.watcher_pid) &&
           identical(a.heartbeat_at, b.heartbeat_at) && identical(a.instrument, b.instrument) &&
           identical(a.looking_for, b.looking_for) && identical(a.required_qty, b.required_qty) &&
           identical(a.last_quote, b.last_quote) && identical(a.last_pnl, b.last_pnl) &&
           identical(a.threshold, b.threshold) && identical(a.last_action, b.last_action) &&
           identical(a.last_error, b.last_error) && identical(a.profile_version, b.profile_version) &&
           identical(a.engine_version, b.engine_version);
}

}  // namespace

const fs::path& RuntimeStatusKeeper::target() {
    // Without a path of its own the keeper follows the records folder.
    if (!path_ || files_.empty()) {
        files_.assign(1, path_ ? *path_ : runtime_status_path());
        key_ = path_text(files_.front());
    }
    return files_.front();
}

const RuntimeStatusFile& RuntimeStatusKeeper::read() {
    const fs::path& file = target();
    return held_
        .get(files_, key_,
             [this, &file] {
                 bool unreadable = false;
                 std::optional<std::string> bytes = status_bytes(file, unreadable);
                 // Read again because the stamp changed or is too recent to
                 // trust: bytes this keeper last wrote or parsed need no
                 // parsing again.
                 Held* kept = held_.last();
                 if (kept && bytes && kept->file.bytes == bytes) return std::move(*kept);
                 Held held;
                 held.file = status_from_bytes(std::move(bytes), unreadable);
                 held.canonical = held.file.bytes &&
                                  *held.file.bytes == text_file_bytes(dump_state(held.file.status.to_dict()));
                 return held;
             })
        .file;
}

bool RuntimeStatusKeeper::write_if_changed(RuntimeStatus& status, Clock& clock) {
    status.heartbeat_at = now_iso(clock);
    const Held* held = held_.last();
    if (held && held->canonical && identical(held->file.status, status)) return false;
    held_.forget();
    Held written;
    written.file.bytes = text_file_bytes(detail::write_runtime_status_with(status, target(), clock, {}));
    written.file.status = status;
    written.canonical = true;
    held_.hold(std::move(written));
    return true;
}

}  // namespace qv::app
