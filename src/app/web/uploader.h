#pragma once
// The audit uploader: the console's background thread "audit-uploader" that
// sends the local audit trail to the administration server, and the final
// pass made when the console stops.
//
// How far the server has confirmed the trail is kept in "audit_cursor.txt"
// (the event id of the last confirmed record); the outcome of every attempt
// goes to "audit_upload_status.json", which the status route shows.
//
// Each pass sends at most one batch of rows after the cursor, so a large
// backlog is sent in steps that each fit the request's time-out; the cursor
// moves with every confirmed batch. A cursor that is no longer in the trail
// (the trail was replaced) starts the upload again from the trail's first
// record; the server reports what it already holds as duplicates.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qv {
class Clock;
class Env;
}  // namespace qv

namespace qv::app {

inline constexpr double UPLOAD_BACKOFF_START_SECONDS = 10.0;
inline constexpr double UPLOAD_BACKOFF_FACTOR = 1.5;
inline constexpr double UPLOAD_BACKOFF_MAX_SECONDS = 120.0;
inline constexpr std::size_t UPLOAD_BATCH_ROWS = 500;

struct UploaderOptions {
    // Time stamps of the status records and the waits between passes; the
    // system clock when null. With another clock a wait is one sleep() of it.
    Clock* clock = nullptr;
    // Where QUORVALE_ADMIN_URL is read, afresh for every pass; the records
    // environment when null.
    const Env* env = nullptr;
    // The most rows one request carries.
    std::size_t batch_rows = UPLOAD_BATCH_ROWS;
};

enum class UploadOutcome {
    NoAdminUrl,  // no administration server configured: nothing sent or written
    NothingNew,  // no rows after the cursor
    Confirmed,   // the server confirmed a batch
    Failed,      // the attempt failed; the failed record was written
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
    // upload-status file.
    UploadOutcome pass();

    // The final pass when the console stops: reads the cursor file afresh,
    // and writes a status record only when it tried an upload. Never throws.
    UploadOutcome flush();

    double backoff() const;
    // The thread's in-memory cursor (nullopt: none, or not read yet).
    std::optional<std::string> cursor() const;

private:
    void run();
    bool wait_for_stop(double seconds);

    UploaderOptions options_;
    mutable std::mutex pass_mutex_;   // one pass at a time (the thread's or the final one)
    std::optional<std::string> cursor_;
    bool cursor_loaded_ = false;
    double backoff_ = UPLOAD_BACKOFF_START_SECONDS;

    mutable std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stop_requested_ = false;
    std::thread thread_;
};

}  // namespace qv::app
