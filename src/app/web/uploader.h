#pragma once
// The audit uploader: the console's background thread "audit-uploader" that
// sends the local audit trail to the administration server, and the final
// pass made when the console stops.
//
// How far the server has confirmed the trail is kept in "audit_cursor.txt"
// (the event id of the last confirmed record); the outcome of every attempt
// goes to "audit_upload_status.json", which the status route shows.
//
// Each pass of the thread sends at most one batch of rows after the cursor,
// so a large backlog is sent in steps that each fit the request's time-out;
// the cursor moves with every confirmed batch. The trail is read from where
// the last confirmed batch ended, no further than one batch: a pass over an
// unchanged trail reads nothing, and no pass holds more than a batch. Only
// the first pass of a run (or one after the trail was replaced) looks for
// the cursor's record from the trail's start. Rows without an event id
// cannot be a cursor: the thread remembers how many of them after the
// cursor it has delivered, so none is sent twice in a run and none skipped
// (a new run sends those after the cursor file's id once more). The final
// pass sends batch after batch for as long as its time allows; it goes on
// from the thread's position (which moves with it), and no pass of the
// thread starts once it has begun, so one run sends each row at most once
// (the server cannot tell a row without an event id sent twice). A cursor
// that is no longer in the trail (the trail was replaced) starts the upload
// again from the trail's first record; the server reports what it already
// holds as duplicates.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/records/audit.h"

namespace qv {
class Clock;
class Env;
}  // namespace qv

namespace qv::app {

inline constexpr double UPLOAD_BACKOFF_START_SECONDS = 10.0;
inline constexpr double UPLOAD_BACKOFF_FACTOR = 1.5;
inline constexpr double UPLOAD_BACKOFF_MAX_SECONDS = 120.0;
inline constexpr std::size_t UPLOAD_BATCH_ROWS = 500;
// The final pass starts no new batch after this long: the shutdown hook's
// forced exit comes 1.5 s after it began, and the watcher stop that follows
// the final pass needs its 0.5 s soft wait.
inline constexpr double UPLOAD_FINAL_PASS_SECONDS = 0.8;

struct UploaderOptions {
    // Time stamps of the status records and the waits between passes; the
    // system clock when null. With another clock a wait is one sleep() of it.
    Clock* clock = nullptr;
    // Where QUORVALE_ADMIN_URL is read, afresh for every pass; the records
    // environment when null.
    const Env* env = nullptr;
    // The most rows one request carries.
    std::size_t batch_rows = UPLOAD_BATCH_ROWS;
    // How long (on the clock's monotonic time) the final pass starts new batches.
    double final_pass_seconds = UPLOAD_FINAL_PASS_SECONDS;
    // Called by the thread as each wait of the system clock between passes
    // begins, holding the lock that stop() takes: a stop() made once it has
    // been called ends that wait (tests; may be empty).
    std::function<void()> on_wait;
};

namespace detail {

// Where the next upload starts: after the record with event id `cursor`
// (from the trail's start when none) and the `sent_after_cursor` rows
// without an event id that follow it and were already delivered. `after`
// is that place in the trail once it was found (the trail is then read from
// there on, and only what was appended since); `counted` records follow it
// up to `counted_to`, the end of what was counted for the pending figure.
struct UploadPosition {
    std::optional<std::string> cursor;
    std::size_t sent_after_cursor = 0;
    std::optional<AuditPosition> after;
    std::optional<AuditPosition> counted_to;
    std::size_t counted = 0;
};

}  // namespace detail

enum class UploadOutcome {
    NoAdminUrl,  // no administration server configured: nothing sent or written
    NothingNew,  // no rows after the cursor
    Confirmed,   // the server confirmed a batch
    Failed,      // the attempt failed; the failed record was written
    OutOfTime,   // the final pass's time ran out before it could send: nothing sent or written
    Stopped,     // a pass of the thread once the uploader was stopped or made its final pass: nothing sent or written
};

// The wait after a pass: back to the start value after a confirmed batch,
// times the factor (capped) after a failure, unchanged otherwise.
double next_upload_backoff(double backoff, UploadOutcome outcome);

class AuditUploader {
public:
    explicit AuditUploader(UploaderOptions options = {});
    // Stops the thread and waits for it.
    ~AuditUploader();
    AuditUploader(const AuditUploader&) = delete;
    AuditUploader& operator=(const AuditUploader&) = delete;

    // Starts the thread unless it runs: the cursor is read from the cursor
    // file, the back-off set to its start value, and a first pass runs at
    // once; then one pass after every wait of the back-off.
    void start();
    // Asks the thread to end and waits for it (a pass under way finishes
    // first; its request is bounded by the client's time-out). Safe to call
    // when no thread runs.
    void stop();
    bool running() const;

    // One pass of the thread's loop, with the thread's in-memory cursor;
    // updates the back-off. Never throws: a failure is written to the
    // upload-status file. Once stop() was asked or the final pass has begun
    // (until the next start()) it does nothing (Stopped).
    UploadOutcome pass();

    // The final pass when the console stops: reads the cursor file afresh,
    // sends batches until nothing is left, one fails or final_pass_seconds
    // have passed, and writes a status record only when it tried an upload.
    // It goes on from the thread's position when that stands at the file's
    // cursor, and from the file's cursor otherwise; either way the thread's
    // position ends where the final pass ended. Returns the outcome of its
    // last attempt (NothingNew when it sent nothing). Never throws.
    //
    // With a time limit (seconds from the call) the whole pass ends within
    // it, whatever the server does: it waits for a pass of the thread at
    // most that long (that wait is part of its time), looks for the
    // cursor's record and counts what is pending only while time is left,
    // starts no batch once the time is spent, and gives each request the
    // time left as its time-out (OutOfTime when the time ran out before it
    // could send).
    UploadOutcome flush(std::optional<double> limit_seconds = std::nullopt);

    double backoff() const;
    // The thread's in-memory cursor (nullopt: none, or not read yet).
    std::optional<std::string> cursor() const;

private:
    void run();
    bool wait_for_stop(double seconds);

    UploaderOptions options_;
    // One pass at a time (the thread's or the final one): held for a whole
    // pass, which may last as long as its request; the final pass may give
    // up waiting for it. (A flag under a plain mutex rather than a timed
    // mutex, whose timed wait the thread checker does not follow.)
    class PassHold;
    mutable std::mutex pass_mutex_;
    mutable std::condition_variable pass_free_;
    mutable bool pass_busy_ = false;
    // Set when the final pass begins (cleared by start()): no pass of the
    // thread starts after it.
    mutable bool final_pass_begun_ = false;
    detail::UploadPosition position_;
    bool cursor_loaded_ = false;
    double backoff_ = UPLOAD_BACKOFF_START_SECONDS;

    mutable std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stop_requested_ = false;
    std::thread thread_;
};

}  // namespace qv::app
