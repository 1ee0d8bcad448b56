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
#include "base/files.h"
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

// Where a reading of the trail stands: right after the last complete line
// it took. It also names the file it belongs to and what that file held up
// to there, so that a trail replaced, shortened or written anew since (even
// in place, to the same size, or in a new file that got the old one's inode)
// is read again from its start instead of from a place that no longer means
// anything. The check covers the file's first bytes, the last line with
// content before the position (its first 4 KiB: a record's id and time
// stamp come first) and the bytes just before the position; a trail that
// only grew keeps all of them.
struct AuditPosition {
    unsigned long long offset = 0;    // bytes of the lines taken
    unsigned long long lines = 0;     // how many lines they are
    FileReader::Identity file;        // the file they were taken from
    unsigned long long mark = 0;      // where the last line with content begins
    unsigned long long mark_len = 0;  // how much of it (with its line end) the check covers
    unsigned long long check = 0;     // checksum of the bytes named above

    bool at_start() const { return offset == 0; }
    bool operator==(const AuditPosition& other) const = default;
};

// Reads the trail incrementally: each read takes only the complete lines
// after its position and leaves the position after the last line it took.
// The line rules are those of every reading of the trail: blank lines,
// lines that are not JSON, not objects or not valid UTF-8 are skipped (the
// last kind logged once each); a last line without its line end is not a
// record yet and is taken once it is ended. The file is read in chunks of
// bounded size, never whole. One reader serves one thread at a time.
class AuditReader {
public:
    explicit AuditReader(std::optional<std::filesystem::path> path = std::nullopt);

    // Delivers the records after the position, in file order, each with the
    // position right after it, until visit returns false (after that
    // record), max_records were delivered (0: no limit) or the complete
    // lines run out. When the position no longer holds (the file was
    // replaced, shortened, removed or changed before it) reading starts
    // over from the beginning of the trail and restarted() says so until the
    // next read. That is checked on every read, also when the trail has
    // not grown; an unchanged trail costs a few small reads. Returns the number of records delivered. Errors of reading
    // the file reach the caller; the position then lies after the last line
    // taken before the error.
    std::size_t read(const std::function<bool(const Json& record, const AuditPosition& after)>& visit,
                     std::size_t max_records = 0);

    // Moves the position right after the first record whose "event_id" is
    // id, searching from the beginning of the trail, and returns true; when
    // no record carries it, returns false and the position is at the start.
    // `stop` (when given) is asked every few lines whether to give up: once
    // it answers true the search ends as if the id were not there (the
    // caller knows which it was).
    bool seek_after_id(const std::string& id, const std::function<bool()>& stop = {});

    // Moves the position past the complete lines after it without decoding
    // them, and returns how many of them hold more than white space: at
    // least the number of records among them (a damaged line counts too).
    // Starts over like read() when the position does not hold. `stop` (when
    // given) is asked every few lines whether to give up: once it answers
    // true the position is after the last line counted.
    std::size_t skip_lines(const std::function<bool()>& stop = {});

    // Whether the last read (or seek_after_id, or skip_lines) had to start
    // over because the position did not hold.
    bool restarted() const { return restarted_; }

    const AuditPosition& position() const { return position_; }
    // Goes back (or on) to a position that a reader of the same trail gave.
    void seek(const AuditPosition& position) { position_ = position; }
    // Back to the beginning of the trail.
    void rewind() { position_ = AuditPosition{}; }

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    AuditPosition position_;
    bool restarted_ = false;
};

// Delivers the trail's records in file order to visit (which returns false to
// stop early). With after_id, only the records after the first record whose
// "event_id" equals it. The line rules are AuditReader's. Returns whether the
// after_id record was found (always true without after_id): when it is false,
// the cursor names a record that is no longer in the trail and nothing was
// delivered.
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
