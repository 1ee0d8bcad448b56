#pragma once
// The audit trail ("audit.jsonl"): one JSON object per line, appended by the
// console and the watcher, read back for the KPI history and the uploader.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "base/value.h"

namespace qv::app {

inline constexpr std::array<const char*, 4> AUDIT_EVENTS = {"SERVER", "PROFILE", "STATUS", "SETTINGS"};

// The category of an event name: one of AUDIT_EVENTS, an older name mapped to
// its category, or "STATUS" for anything else.
std::string normalize_audit_event(const Json& event);

struct AuditAppend {
    Json event_detail = "";       // one-line description; empty when null or empty
    Json detail = nullptr;        // stored when an object, else {}
    Json fields = nullptr;        // extra top-level keys (never the five base keys)
    std::optional<std::filesystem::path> path;  // replaces the data folder's trail
    Clock* clock = nullptr;       // time stamp source (system clock when null)
    Random* random = nullptr;     // event id source (system randomness when null)
};

// Appends one record as one line with a single append-mode write, made while
// holding a lock file beside the trail ("audit.jsonl.lock"), so records of
// concurrent writers (threads or processes) never interleave. A last line
// left unterminated by a writer that died is ended first. The record is on
// disk when the call returns; a failed append leaves the trail as it was.
// Returns the record's event id.
std::string append_audit(const Json& event, const AuditAppend& options = {});

// The single-line JSON text of a record as it is stored (", " and ": "
// separators, non-ASCII kept), without the line end.
std::string audit_line(const Json& record);

// Delivers the trail's records in file order to visit (which returns false to
// stop early). With after_id, only the records after the first record whose
// "event_id" equals it. Blank lines, lines that are not JSON, lines that are
// not objects and lines that are not valid UTF-8 (logged once each) are
// skipped. Returns whether the after_id record was found
// (always true without after_id): when it is false, the cursor names a record
// that is no longer in the trail and nothing was delivered.
bool iter_audit(const std::function<bool(const Json&)>& visit,
                const std::optional<std::string>& after_id = std::nullopt,
                const std::optional<std::filesystem::path>& path = std::nullopt);

struct AuditRead {
    std::vector<Json> records;
    bool cursor_found = true;
};

// iter_audit collected into a list.
AuditRead read_audit(const std::optional<std::string>& after_id = std::nullopt,
                     const std::optional<std::filesystem::path>& path = std::nullopt);

// Replaces "audit_upload_status.json" with payload.
void write_audit_upload_status(const Json& payload);
// The upload-status object; {"ok": true, "pending": 0, "stale": false} when
// there is none, {"ok": false, "pending": 0, "stale": true, "error": "status
// unreadable"} when unreadable or not JSON, {"ok": false, "stale": true} when
// not an object.
Json read_audit_upload_status();

}  // namespace qv::app
