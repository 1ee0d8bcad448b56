#include "app/web/uploader.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <utility>

#ifdef __linux__
#include <pthread.h>
#endif

#include "app/admin/client.h"
#include "app/admin/device.h"
#include "app/records/audit.h"
#include "app/records/deploy.h"
#include "app/records/paths.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "base/value.h"

namespace qv::app {

using detail::UploadPosition;

namespace {

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The cursor file's text without surrounding white space; none when the
// file is missing or holds nothing else.
std::optional<std::string> read_cursor_file() {
    std::string text;
    try {
        text = read_text(audit_cursor_path());
    } catch (const FileNotFoundError&) {
        return std::nullopt;
    }
    text = strip(text);
    if (text.empty()) return std::nullopt;
    return text;
}

void write_cursor_file(const std::optional<std::string>& cursor) {
    std::filesystem::path path = audit_cursor_path();
    make_dirs(path.parent_path());
    atomic_write_text(path, cursor.value_or(std::string()));
}

Json nothing_new_record(const std::optional<std::string>& cursor) {
    Json out = Json::object();
    out["ok"] = true;
    out["last_event_id"] = text_or_null(cursor);
    out["pending"] = 0;
    out["stale"] = false;
    out["error"] = "";
    return out;
}

Json confirmed_record(double now, const std::optional<std::string>& cursor, const Json& answer,
                      std::size_t pending) {
    auto answer_value = [&](const char* key) {
        if (answer.is_object() && answer.contains(key)) return answer[key];
        return Json(nullptr);
    };
    Json out = Json::object();
    out["ok"] = true;
    out["last_upload_at"] = now;
    out["last_event_id"] = text_or_null(cursor);
    out["accepted"] = answer_value("accepted");
    out["duplicates"] = answer_value("duplicates");
    out["pending"] = pending;
    out["error"] = "";
    return out;
}

Json failed_record(double now, const std::optional<std::string>& cursor, std::size_t pending,
                   const std::string& error) {
    Json out = Json::object();
    out["ok"] = false;
    out["last_attempt_at"] = now;
    out["last_event_id"] = text_or_null(cursor);
    out["pending"] = pending;
    out["error"] = error;
    out["stale"] = true;
    return out;
}

}  // namespace

double next_upload_backoff(double backoff, UploadOutcome outcome) {
    switch (outcome) {
        case UploadOutcome::Confirmed:
            return UPLOAD_BACKOFF_START_SECONDS;
        case UploadOutcome::Failed:
            return std::min(backoff * UPLOAD_BACKOFF_FACTOR, UPLOAD_BACKOFF_MAX_SECONDS);
        default:
            return backoff;
    }
}

namespace {

// The final pass's time: a deadline on the clock's monotonic time, once
// passed always passed. Without a deadline there is no limit.
class TimeLimit {
public:
    TimeLimit(Clock& clock, std::optional<double> deadline) : clock_(clock), deadline_(deadline) {}

    bool limited() const { return deadline_.has_value(); }
    // The seconds left before the deadline (limited() only).
    double left() {
        double left = spent_ ? 0.0 : *deadline_ - clock_.monotonic();
        if (!(left > 0)) spent_ = true;
        return left;
    }
    bool spent() { return limited() && !(left() > 0); }
    // The check that lets a long scan of the trail give up once the time is spent.
    std::function<bool()> stop_check() {
        if (!deadline_) return {};
        return [this] { return spent(); };
    }

private:
    Clock& clock_;
    std::optional<double> deadline_;
    bool spent_ = false;
};

// Confirms the rows of a batch sent from `position`, which ends at `end`:
// the cursor moves to the last of them that carries an event id, past those
// after it that carry none.
void advance_position(UploadPosition& position, const Json& rows, const AuditPosition& end) {
    std::size_t count = rows.size();
    position.after = end;
    position.counted -= std::min(position.counted, count);
    for (std::size_t i = count; i > 0; --i) {
        const Json& row = rows[i - 1];
        if (!row.is_object()) continue;
        auto id = row.find("event_id");
        if (id != row.end() && id->is_string() && !id->get<std::string>().empty()) {
            position.cursor = id->get<std::string>();
            position.sent_after_cursor = count - i;
            return;
        }
    }
    position.sent_after_cursor += count;
}

// Finds the position's place in the trail from the trail's start: right
// after the cursor's record and the rows without an event id already sent
// after it. A cursor that is no longer in the trail (the trail was replaced)
// starts the upload again from the first record, and from then on it goes
// forward from there, so the lost cursor is not looked for again. False
// when the time ran out during the search: the position is left as it was.
bool locate(UploadPosition& position, AuditReader& reader, TimeLimit& limit) {
    if (!position.cursor) {
        reader.rewind();
    } else if (!reader.seek_after_id(*position.cursor, limit.stop_check())) {
        if (limit.spent()) return false;
        position.cursor.reset();
        position.sent_after_cursor = 0;
    }
    std::size_t skip = position.sent_after_cursor;
    if (skip > 0) reader.read([](const Json&, const AuditPosition&) { return true; }, skip);
    position.after = reader.position();
    position.counted_to.reset();
    position.counted = 0;
    return true;
}

// The next batch after the position (at most max_rows rows) and where it
// ends in the trail; nothing when the time ran out while the position's
// place was looked for.
Json next_batch(UploadPosition& position, std::size_t max_rows, AuditPosition& end, TimeLimit& limit) {
    AuditReader reader;
    Json rows = Json::array();
    auto collect = [&](const Json& record, const AuditPosition& after) {
        rows.push_back(record);
        end = after;
        return true;
    };
    if (position.after) {
        reader.seek(*position.after);
    } else if (!locate(position, reader, limit)) {
        return rows;
    }
    reader.read(collect, max_rows);
    if (reader.restarted()) {
        // The trail was replaced or shortened since: its place is looked for again.
        rows = Json::array();
        if (!locate(position, reader, limit)) return rows;
        reader.read(collect, max_rows);
    }
    // Lines that hold no record (blank, damaged) are not read again.
    if (rows.empty() && !reader.restarted()) {
        position.after = reader.position();
        position.counted_to.reset();
        position.counted = 0;
    }
    return rows;
}

// How many records follow the position (the pending figure): the lines
// after it are counted without being decoded, each once per run as the
// trail grows, so a large backlog costs one scan and no parsing. A count
// that the time limit cut short is kept as far as it went.
std::size_t records_after(UploadPosition& position, TimeLimit& limit) {
    AuditReader counter;
    counter.seek(position.counted_to.value_or(*position.after));
    if (!position.counted_to) position.counted = 0;
    std::size_t counted = position.counted + counter.skip_lines(limit.stop_check());
    if (counter.restarted()) {
        // Replaced between the two reads: the next pass finds its place again.
        position.counted_to.reset();
        position.counted = 0;
        return 0;
    }
    position.counted_to = counter.position();
    position.counted = counted;
    return counted;
}

// One upload attempt from `position`, which moves forward with a confirmed
// batch. Every error ends as a failed record (written on a best-effort
// basis); nothing is thrown.
//
// With a deadline (on the clock's monotonic time) the search for the
// position's place, the count of what is pending and the request all keep
// to it: the request's time-out is the time left, and when none is left
// nothing is sent (OutOfTime).
UploadOutcome upload_from(UploadPosition& position, const UploaderOptions& options, Clock& clock,
                          bool record_nothing_new, std::optional<double> deadline = std::nullopt) {
    TimeLimit limit(clock, deadline);
    std::size_t pending = 0;
    auto record_failure = [&](const std::string& error) {
        try {
            write_audit_upload_status(failed_record(clock.wall(), position.cursor, pending, error));
        } catch (...) {
            // The status file cannot be written either; the next pass tries again.
        }
        return UploadOutcome::Failed;
    };
    try {
        const Env& env = options.env ? *options.env : records_env();
        std::optional<std::string> url_value = env.get("QUORVALE_ADMIN_URL");
        std::string url = url_value ? strip(*url_value) : std::string();
        if (url.empty()) return UploadOutcome::NoAdminUrl;

        AuditPosition end;
        Json rows = next_batch(position, std::max<std::size_t>(options.batch_rows, 1), end, limit);
        if (limit.spent()) return UploadOutcome::OutOfTime;
        if (rows.empty()) {
            if (record_nothing_new) write_audit_upload_status(nothing_new_record(position.cursor));
            return UploadOutcome::NothingNew;
        }
        std::size_t count = rows.size();
        pending = std::max(records_after(position, limit), count);
        if (limit.spent()) return UploadOutcome::OutOfTime;

        try {
            DeviceRecord device = load_identity().second;
            double timeout = ADMIN_TIMEOUT_SECONDS;
            if (limit.limited()) {
                double left = limit.left();
                if (!(left > 0)) return UploadOutcome::OutOfTime;
                timeout = std::min(timeout, left);
            }
            Json answer = upload_audit_batch(url, device, rows, timeout);
            advance_position(position, rows, end);
            write_cursor_file(position.cursor);
            // The rows count as delivered only once the cursor file holds them.
            pending -= count;
            write_audit_upload_status(confirmed_record(clock.wall(), position.cursor, answer, pending));
            return UploadOutcome::Confirmed;
        } catch (const std::exception& e) {
            return record_failure(e.what());
        }
    } catch (const std::exception& e) {
        return record_failure(e.what());
    } catch (...) {
        return record_failure("unknown error");
    }
}

}  // namespace

// Holds the pass for as long as it lives, once taken.
class AuditUploader::PassHold {
public:
    enum class Kind {
        Thread,  // a pass of the thread: refused once the final pass began
        Final,   // the final pass: no pass of the thread starts after it began
        Look,    // a look at the thread's state
    };

    // Waits for the pass to be free (at most wait_seconds when given).
    explicit PassHold(const AuditUploader& up, Kind kind, std::optional<double> wait_seconds = std::nullopt)
        : up_(up) {
        std::unique_lock<std::mutex> lock(up_.pass_mutex_);
        if (kind == Kind::Final) up_.final_pass_begun_ = true;
        auto free = [this] { return !up_.pass_busy_; };
        if (wait_seconds) {
            if (!up_.pass_free_.wait_for(lock, std::chrono::duration<double>(*wait_seconds), free)) return;
        } else {
            up_.pass_free_.wait(lock, free);
        }
        if (kind == Kind::Thread && up_.final_pass_begun_) return;
        up_.pass_busy_ = true;
        taken_ = true;
    }
    ~PassHold() {
        if (!taken_) return;
        {
            std::lock_guard<std::mutex> lock(up_.pass_mutex_);
            up_.pass_busy_ = false;
        }
        up_.pass_free_.notify_all();
    }
    PassHold(const PassHold&) = delete;
    PassHold& operator=(const PassHold&) = delete;

    bool taken() const { return taken_; }

private:
    const AuditUploader& up_;
    bool taken_ = false;
};

AuditUploader::AuditUploader(UploaderOptions options) : options_(std::move(options)) {}

AuditUploader::~AuditUploader() { stop(); }

UploadOutcome AuditUploader::pass() {
    PassHold hold(*this, PassHold::Kind::Thread);
    // Every row goes at most once in a run: nothing after the final pass
    // (which went on from this pass's position), nor after a stop.
    if (!hold.taken()) return UploadOutcome::Stopped;
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        if (stop_requested_) return UploadOutcome::Stopped;
    }
    Clock& clock = options_.clock ? *options_.clock : system_clock();
    if (!cursor_loaded_) {
        try {
            position_ = UploadPosition{};
            position_.cursor = read_cursor_file();
            cursor_loaded_ = true;
        } catch (const std::exception& e) {
            try {
                write_audit_upload_status(failed_record(clock.wall(), std::nullopt, 0, e.what()));
            } catch (...) {
            }
            backoff_ = next_upload_backoff(backoff_, UploadOutcome::Failed);
            return UploadOutcome::Failed;
        }
    }
    UploadOutcome outcome = upload_from(position_, options_, clock, true);
    backoff_ = next_upload_backoff(backoff_, outcome);
    return outcome;
}

UploadOutcome AuditUploader::flush(std::optional<double> limit_seconds) {
    Clock& clock = options_.clock ? *options_.clock : system_clock();
    std::optional<double> deadline;
    std::optional<double> wait;
    if (limit_seconds) {
        double limit = std::max(*limit_seconds, 0.0);
        deadline = clock.monotonic() + limit;
        // A pass of the thread holds the pass for as long as its request
        // lasts: the final pass does not wait beyond its time for it.
        wait = limit;
    }
    PassHold hold(*this, PassHold::Kind::Final, wait);
    if (!hold.taken()) return UploadOutcome::OutOfTime;
    std::optional<std::string> cursor;
    try {
        cursor = read_cursor_file();
    } catch (const std::exception& e) {
        try {
            write_audit_upload_status(failed_record(clock.wall(), std::nullopt, 0, e.what()));
        } catch (...) {
        }
        return UploadOutcome::Failed;
    }
    // The final pass goes on from where this run's thread stands when it
    // stands at the same cursor: it knows the rows without an event id that
    // it delivered after it (not sent again), and the place in the trail
    // (not looked for again). Otherwise it starts from the cursor file's
    // record. Either way the thread's position moves with it.
    if (!cursor_loaded_ || position_.cursor != cursor) {
        position_ = UploadPosition{};
        position_.cursor = cursor;
        cursor_loaded_ = true;
    }
    UploadPosition& position = position_;
    // Batch after batch while the server confirms them and the time lasts;
    // a batch under way is bounded by the request's own time-out, or by the
    // time left.
    double started = clock.monotonic();
    UploadOutcome outcome = upload_from(position, options_, clock, false, deadline);
    while (outcome == UploadOutcome::Confirmed && clock.monotonic() - started < options_.final_pass_seconds) {
        UploadOutcome next = upload_from(position, options_, clock, false, deadline);
        if (next == UploadOutcome::NothingNew || next == UploadOutcome::OutOfTime) break;
        outcome = next;
    }
    return outcome;
}

double AuditUploader::backoff() const {
    PassHold hold(*this, PassHold::Kind::Look);
    return backoff_;
}

std::optional<std::string> AuditUploader::cursor() const {
    PassHold hold(*this, PassHold::Kind::Look);
    return position_.cursor;
}

void AuditUploader::start() {
    if (thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stop_requested_ = false;
    }
    {
        PassHold hold(*this, PassHold::Kind::Look);
        position_ = UploadPosition{};
        cursor_loaded_ = false;
        backoff_ = UPLOAD_BACKOFF_START_SECONDS;
        std::lock_guard<std::mutex> lock(pass_mutex_);
        final_pass_begun_ = false;
    }
    thread_ = std::thread([this] { run(); });
#ifdef __linux__
    pthread_setname_np(thread_.native_handle(), "audit-uploader");
#endif
}

void AuditUploader::stop() {
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stop_requested_ = true;
    }
    stop_cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool AuditUploader::running() const { return thread_.joinable(); }

bool AuditUploader::wait_for_stop(double seconds) {
    Clock* clock = options_.clock;
    if (clock == nullptr || dynamic_cast<SystemClock*>(clock) != nullptr) {
        std::unique_lock<std::mutex> lock(stop_mutex_);
        if (options_.on_wait) options_.on_wait();
        stop_cv_.wait_for(lock, std::chrono::duration<double>(std::max(seconds, 0.0)),
                          [this] { return stop_requested_; });
        return stop_requested_;
    }
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        if (stop_requested_) return true;
    }
    clock->sleep(seconds);
    std::lock_guard<std::mutex> lock(stop_mutex_);
    return stop_requested_;
}

void AuditUploader::run() {
    try {
        while (true) {
            {
                std::lock_guard<std::mutex> lock(stop_mutex_);
                if (stop_requested_) return;
            }
            pass();
            if (wait_for_stop(backoff())) return;
        }
    } catch (...) {
        // pass() reports its own failures; nothing else here can throw, and
        // nothing may leave a thread body.
    }
}

}  // namespace qv::app
