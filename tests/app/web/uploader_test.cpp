// The audit uploader against the fake administration server: what a pass
// sends, what it records, how the cursor and the back-off move, and that the
// thread keeps going after any failure.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/admin/device.h"
#include "app/admin/support/admin_fixture.h"
#include "app/admin/support/fake_admin_server.h"
#include "app/records/audit.h"
#include "app/records/paths.h"
#include "app/web/uploader.h"
#include "base/json.h"
#include "support/stalling_server.h"

namespace qv::app {
namespace {

using qv::testing::AdminServerTest;
using qv::testing::Endpoint;
using qv::testing::FakeAdminServer;
using qv::testing::FakeAnswer;

// A clock on which every time stamp (one for each batch's status record)
// costs `step` seconds: a slow link, and a final pass that ends on its own.
class SteppingClock : public VirtualClock {
public:
    explicit SteppingClock(double step) : step_(step) {}
    double wall() override {
        advance(step_);
        return VirtualClock::wall();
    }

private:
    double step_;
};

// A clock on which every look at the monotonic time costs `step` seconds:
// time that passes while the code works, for as long as it keeps looking.
class TickingClock : public VirtualClock {
public:
    explicit TickingClock(double step) : step_(step) {}
    double monotonic() override {
        advance(step_);
        return VirtualClock::monotonic();
    }

private:
    double step_;
};

class UploaderTest : public AdminServerTest {
protected:
    void SetUp() override {
        AdminServerTest::SetUp();
        env_.set("QUORVALE_ADMIN_URL", "  " + server_->base_url() + "/  ");
    }

    UploaderOptions options() {
        UploaderOptions o;
        o.clock = &clock_;
        o.env = &env_;
        return o;
    }

    // Appends n STATUS records and returns their event ids.
    std::vector<std::string> append(int n) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            AuditAppend a;
            a.event_detail = "row " + std::to_string(i);
            a.clock = &clock_;
            ids.push_back(append_audit("STATUS", a));
        }
        return ids;
    }

    std::string cursor_file() const { return read_file(audit_cursor_path()); }
    bool has_status() const { return std::filesystem::exists(audit_upload_status_path()); }
    Json status() const { return parse_json(read_file(audit_upload_status_path())); }
    std::vector<std::string> keys(const Json& object) const {
        std::vector<std::string> out;
        for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
        return out;
    }
    // Every row the server received, request after request.
    std::vector<Json> sent_rows() const {
        std::vector<Json> out;
        for (const auto& request : server_->requests(Endpoint::Ingest)) {
            Json body = parse_json(request.body);
            for (const Json& row : body["events"]) out.push_back(row);
        }
        return out;
    }
    // The event ids of one ingest request's rows.
    std::vector<std::string> sent_ids(std::size_t request) const {
        std::vector<std::string> out;
        Json body = parse_json(server_->requests(Endpoint::Ingest).at(request).body);
        for (const Json& row : body["events"]) out.push_back(row.value("event_id", ""));
        return out;
    }
};

TEST_F(UploaderTest, WithoutAdminUrlNothingIsSentOrWritten) {
    append(2);
    write_file(audit_upload_status_path(), "{\"earlier\": 1}\n");
    for (const char* url : {"", " \t "}) {
        env_.set("QUORVALE_ADMIN_URL", url);
        AuditUploader up(options());
        EXPECT_EQ(up.pass(), UploadOutcome::NoAdminUrl);
        EXPECT_EQ(up.flush(), UploadOutcome::NoAdminUrl);
        EXPECT_EQ(up.backoff(), 10.0);
    }
    env_.unset("QUORVALE_ADMIN_URL");
    EXPECT_EQ(AuditUploader(options()).pass(), UploadOutcome::NoAdminUrl);
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(read_file(audit_upload_status_path()), "{\"earlier\": 1}\n");
    EXPECT_FALSE(std::filesystem::exists(audit_cursor_path()));
}

TEST_F(UploaderTest, NothingNewIsRecordedByTheThreadPassOnly) {
    EXPECT_EQ(AuditUploader(options()).flush(), UploadOutcome::NothingNew);  // no trail at all
    EXPECT_FALSE(has_status());
    AuditUploader up(options());
    EXPECT_EQ(up.pass(), UploadOutcome::NothingNew);
    EXPECT_EQ(read_file(audit_upload_status_path()),
              "{\n  \"ok\": true,\n  \"last_event_id\": null,\n  \"pending\": 0,\n  \"stale\": false,\n"
              "  \"error\": \"\"\n}\n");
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(up.backoff(), 10.0);
}

TEST_F(UploaderTest, ConfirmedUploadMovesTheCursorAndRecordsTheAnswer) {
    std::vector<std::string> ids = append(3);
    server_->set_answer(Endpoint::Ingest, FakeAnswer{200, R"({"accepted": 3, "duplicates": 0})"});
    AuditUploader up(options());
    ASSERT_EQ(up.pass(), UploadOutcome::Confirmed);

    ASSERT_EQ(server_->requests(Endpoint::Ingest).size(), 1u);
    EXPECT_TRUE(server_->requests(Endpoint::Ingest)[0].auth_ok);
    EXPECT_EQ(sent_ids(0), ids);
    // The rows go out as they are stored.
    Json body = parse_json(server_->requests(Endpoint::Ingest)[0].body);
    EXPECT_EQ(body["events"][1], read_audit().records[1]);

    EXPECT_EQ(cursor_file(), ids[2]);  // the id alone, no line feed
    EXPECT_EQ(up.cursor(), ids[2]);
    Json s = status();
    EXPECT_EQ(keys(s), (std::vector<std::string>{"ok", "last_upload_at", "last_event_id", "accepted", "duplicates",
                                                 "pending", "error"}));
    EXPECT_EQ(s["ok"], true);
    EXPECT_DOUBLE_EQ(s["last_upload_at"].get<double>(), clock_.wall());
    EXPECT_EQ(s["last_event_id"], ids[2]);
    EXPECT_EQ(s["accepted"], 3);
    EXPECT_EQ(s["duplicates"], 0);
    EXPECT_EQ(s["pending"], 0);
    EXPECT_EQ(s["error"], "");

    // The next pass finds nothing new after the cursor.
    EXPECT_EQ(up.pass(), UploadOutcome::NothingNew);
    EXPECT_EQ(server_->requests(Endpoint::Ingest).size(), 1u);
    EXPECT_EQ(status()["last_event_id"], ids[2]);

    // Only the rows after the cursor go with the next upload; an answer
    // without counts records them as null.
    std::vector<std::string> more = append(2);
    server_->set_answer(Endpoint::Ingest, FakeAnswer{200, R"({})"});
    EXPECT_EQ(up.pass(), UploadOutcome::Confirmed);
    EXPECT_EQ(sent_ids(1), more);
    EXPECT_TRUE(status()["accepted"].is_null());
    EXPECT_TRUE(status()["duplicates"].is_null());
}

TEST_F(UploaderTest, FailuresAreRecordedAndBackOffUntilAConfirmedUpload) {
    std::vector<std::string> ids = append(7);
    server_->set_answer(Endpoint::Ingest, FakeAnswer{503, "busy"});
    AuditUploader up(options());
    std::vector<double> backoffs;
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(up.pass(), UploadOutcome::Failed);
        backoffs.push_back(up.backoff());
    }
    EXPECT_EQ(backoffs, (std::vector<double>{15.0, 22.5, 33.75, 50.625, 75.9375, 113.90625, 120.0, 120.0}));
    Json s = status();
    EXPECT_EQ(keys(s),
              (std::vector<std::string>{"ok", "last_attempt_at", "last_event_id", "pending", "error", "stale"}));
    EXPECT_EQ(s["ok"], false);
    EXPECT_TRUE(s["last_event_id"].is_null());
    EXPECT_EQ(s["pending"], 7);
    EXPECT_EQ(s["error"], "Admin HTTP 503: busy");
    EXPECT_EQ(s["stale"], true);
    EXPECT_FALSE(std::filesystem::exists(audit_cursor_path()));

    // A confirmed upload resets the back-off and drops the "stale" key.
    server_->set_answer(Endpoint::Ingest, FakeAnswer{200, R"({"accepted": 7, "duplicates": 0})"});
    EXPECT_EQ(up.pass(), UploadOutcome::Confirmed);
    EXPECT_EQ(up.backoff(), 10.0);
    EXPECT_FALSE(status().contains("stale"));
    EXPECT_EQ(cursor_file(), ids[6]);

    // A failure names the cursor as it stood; nothing new leaves the back-off alone.
    append(1);
    server_->set_answer(Endpoint::Ingest, FakeAnswer{500, "down"});
    EXPECT_EQ(up.pass(), UploadOutcome::Failed);
    EXPECT_EQ(status()["last_event_id"], ids[6]);
    EXPECT_EQ(status()["pending"], 1);
    EXPECT_EQ(up.backoff(), 15.0);
    EXPECT_EQ(cursor_file(), ids[6]);
}

TEST_F(UploaderTest, FailureTextsOfTheLink) {
    append(1);
    struct Case {
        std::string url;
        std::string error;
    };
    for (const Case& c : {Case{"http://127.0.0.1:1", "Pilot mode requires HTTPS QUORVALE_ADMIN_URL"},
                          Case{"https://127.0.0.1:1", "Admin request failed: "}}) {
        env_.set("QUORVALE_ADMIN_URL", c.url);
        AuditUploader up(options());
        EXPECT_EQ(up.pass(), UploadOutcome::Failed);
        EXPECT_EQ(status()["error"].get<std::string>().rfind(c.error, 0), 0u) << status()["error"];
    }
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UploaderTest, CursorFileRules) {
    std::vector<std::string> ids = append(3);
    // White space alone counts as no cursor: the whole trail goes.
    write_file(audit_cursor_path(), " \n\t ");
    AuditUploader up(options());
    EXPECT_EQ(up.pass(), UploadOutcome::Confirmed);
    EXPECT_EQ(sent_ids(0), ids);

    // The final pass reads the file afresh and starts where it stands.
    write_file(audit_cursor_path(), ids[0] + "\n");
    EXPECT_EQ(AuditUploader(options()).flush(), UploadOutcome::Confirmed);
    EXPECT_EQ(sent_ids(1), (std::vector<std::string>{ids[1], ids[2]}));
    EXPECT_EQ(cursor_file(), ids[2]);
    // ...and with nothing new it writes nothing.
    std::filesystem::remove(audit_upload_status_path());
    EXPECT_EQ(AuditUploader(options()).flush(), UploadOutcome::NothingNew);
    EXPECT_FALSE(has_status());
}

TEST_F(UploaderTest, ALostCursorStartsAgainFromTheFirstRecord) {
    write_file(audit_cursor_path(), "0b5b1c1e-0000-4000-8000-000000000000");
    std::vector<std::string> ids = append(4);  // the trail was replaced
    server_->set_answer(Endpoint::Ingest, FakeAnswer{200, R"({"accepted": 1, "duplicates": 3})"});
    AuditUploader up(options());
    EXPECT_EQ(up.pass(), UploadOutcome::Confirmed);
    EXPECT_EQ(sent_ids(0), ids);
    EXPECT_EQ(cursor_file(), ids[3]);
    EXPECT_EQ(status()["duplicates"], 3);
    EXPECT_EQ(up.pass(), UploadOutcome::NothingNew);
}

// A cursor that is no longer in the trail, with more than a batch of rows
// without an event id at the front: the upload starts from the first record
// once and then moves on like from any other position, in the thread's
// passes and in the final pass alike.
TEST_F(UploaderTest, ALostCursorBeforeABatchOfIdlessRowsSendsEveryRowOnce) {
    std::string text;
    for (int i = 0; i < 600; ++i) text += audit_line(Json{{"event", "STATUS"}, {"n", i}}) + "\n";
    text += audit_line(Json{{"event_id", "last"}, {"event", "STATUS"}}) + "\n";
    for (bool final_pass : {false, true}) {
        SCOPED_TRACE(final_pass ? "final pass" : "thread passes");
        write_file(audit_path(), text);
        write_file(audit_cursor_path(), "GONE-ID");
        std::filesystem::remove(audit_upload_status_path());
        server_->clear_requests();

        SteppingClock clock(0.1);  // the final pass ends after at most 8 batches
        UploaderOptions o = options();
        o.clock = &clock;
        AuditUploader up(o);
        if (final_pass) {
            EXPECT_EQ(up.flush(), UploadOutcome::Confirmed);
        } else {
            ASSERT_EQ(up.pass(), UploadOutcome::Confirmed);
            // The lost cursor is dropped: 500 rows without an id leave no cursor.
            EXPECT_EQ(cursor_file(), "");
            EXPECT_EQ(up.cursor(), std::nullopt);
            EXPECT_EQ(status()["ok"], true);
            EXPECT_TRUE(status()["last_event_id"].is_null());
            EXPECT_EQ(status()["pending"], 101);
            int passes = 0;
            while (up.pass() == UploadOutcome::Confirmed && ++passes < 5) {
            }
            EXPECT_EQ(up.flush(), UploadOutcome::NothingNew);
        }
        EXPECT_EQ(server_->requests(Endpoint::Ingest).size(), 2u);
        EXPECT_EQ(sent_rows(), read_audit().records);  // each row once, in order
        EXPECT_EQ(cursor_file(), "last");
        EXPECT_EQ(status()["ok"], true);
        EXPECT_EQ(status()["pending"], 0);
    }
}

// The thread reads the trail from where its last confirmed batch ended. A
// torn last line waits for its end; a replaced trail is searched for the
// cursor again; a shortened one that lost it starts over from its first
// record, once.
TEST_F(UploaderTest, TheTrailIsReadOnFromTheLastBatchWhateverBecameOfIt) {
    auto line = [](const std::string& id) { return audit_line(Json{{"event_id", id}, {"event", "STATUS"}}) + "\r\n"; };
    auto lines = [&](std::initializer_list<const char*> ids) {
        std::string text;
        for (const char* id : ids) text += line(id);
        return text;
    };
    auto replace_trail = [&](const std::string& text) {
        write_file(audit_path().string() + ".new", text);
        std::filesystem::rename(audit_path().string() + ".new", audit_path());
    };
    AuditUploader up(options());
    auto pass_sends = [&](std::vector<std::string> ids) {
        std::size_t before = server_->requests(Endpoint::Ingest).size();
        EXPECT_EQ(up.pass(), ids.empty() ? UploadOutcome::NothingNew : UploadOutcome::Confirmed);
        if (ids.empty()) return;
        ASSERT_EQ(server_->requests(Endpoint::Ingest).size(), before + 1);
        EXPECT_EQ(sent_ids(before), ids);
        EXPECT_EQ(cursor_file(), ids.back());
    };

    std::string d = line("D");
    write_file(audit_path(), lines({"A", "B", "C"}) + d.substr(0, 20));  // D is being written
    pass_sends({"A", "B", "C"});
    std::ofstream(audit_path(), std::ios::app | std::ios::binary) << d.substr(20);
    pass_sends({"D"});
    pass_sends({});

    replace_trail(lines({"A", "B", "C", "D", "E", "F"}));  // the cursor's record is still there
    pass_sends({"E", "F"});
    replace_trail(lines({"X", "Y", "F", "G"}));  // at another place
    pass_sends({"G"});

    std::filesystem::resize_file(audit_path(), line("X").size() * 2);  // shortened: G is gone
    pass_sends({"X", "Y"});
    std::ofstream(audit_path(), std::ios::app | std::ios::binary) << line("H");
    pass_sends({"H"});
    EXPECT_EQ(status()["pending"], 0);
    EXPECT_EQ(up.flush(), UploadOutcome::NothingNew);
}

TEST_F(UploaderTest, RowsWithoutEventIdDoNotMoveTheCursorPastTheLastKnownOne) {
    std::vector<std::string> ids = append(2);
    std::ofstream(audit_path(), std::ios::app) << "{\"event\": \"STATUS\", \"event_id\": \"\"}\n"
                                               << "{\"event\": \"STATUS\"}\n";
    AuditUploader up(options());
    EXPECT_EQ(up.pass(), UploadOutcome::Confirmed);
    EXPECT_EQ(server_->requests(Endpoint::Ingest)[0].body.find("\"event\": \"STATUS\"}]") != std::string::npos,
              true);
    EXPECT_EQ(cursor_file(), ids[1]);

    // Only id-less rows after the cursor: the cursor stays where it is.
    AuditUploader again(options());
    EXPECT_EQ(again.pass(), UploadOutcome::Confirmed);
    EXPECT_EQ(server_->requests(Endpoint::Ingest)[1].body,
              R"({"events": [{"event": "STATUS", "event_id": ""}, {"event": "STATUS"}]})");
    EXPECT_EQ(cursor_file(), ids[1]);
}

TEST_F(UploaderTest, ABacklogGoesInBatchesThatEachMoveTheCursor) {
    // 1001 stored records, written at once.
    std::vector<std::string> ids;
    std::string text;
    for (int i = 0; i < 1001; ++i) {
        ids.push_back("id-" + std::to_string(i));
        text += audit_line(Json{{"event_id", ids.back()}, {"event", "STATUS"}, {"n", i}}) + "\n";
    }
    write_file(audit_path(), text);

    AuditUploader up(options());
    struct Step {
        std::size_t first, last, pending;
    };
    for (const Step& step : {Step{0, 499, 501}, Step{500, 999, 1}, Step{1000, 1000, 0}}) {
        ASSERT_EQ(up.pass(), UploadOutcome::Confirmed);
        std::vector<std::string> sent = sent_ids(server_->requests(Endpoint::Ingest).size() - 1);
        ASSERT_EQ(sent.size(), step.last - step.first + 1);
        EXPECT_EQ(sent.front(), ids[step.first]);
        EXPECT_EQ(sent.back(), ids[step.last]);
        EXPECT_EQ(cursor_file(), ids[step.last]);
        EXPECT_EQ(status()["pending"], step.pending);
    }
    EXPECT_EQ(up.pass(), UploadOutcome::NothingNew);

    // A failed batch reports the whole backlog as pending.
    write_file(audit_path(), text);
    std::filesystem::remove(audit_cursor_path());
    server_->set_answer(Endpoint::Ingest, FakeAnswer{500, "x"});
    EXPECT_EQ(AuditUploader(options()).pass(), UploadOutcome::Failed);
    EXPECT_EQ(status()["pending"], 1001);
    EXPECT_EQ(sent_ids(3).size(), 500u);
}

// Rows without an event id cannot be a cursor; the thread still sends each
// row once, whatever the batch size, and reaches the rows behind them.
TEST_F(UploaderTest, RowsWithoutEventIdAreSentOnceAndNeverBlockTheRowsBehind) {
    std::string text = audit_line(Json{{"event_id", "first"}, {"event", "STATUS"}}) + "\n";
    for (int i = 0; i < 600; ++i) text += audit_line(Json{{"event", "STATUS"}, {"n", i}}) + "\n";
    for (int i = 0; i < 5; ++i) text += audit_line(Json{{"event_id", "after-" + std::to_string(i)}}) + "\n";
    for (int i = 600; i < 603; ++i) text += audit_line(Json{{"event", "STATUS"}, {"n", i}}) + "\n";
    write_file(audit_path(), text);

    AuditUploader up(options());
    int passes = 0;
    while (up.pass() == UploadOutcome::Confirmed && ++passes < 10) {
    }
    ASSERT_LT(passes, 10) << "the same rows are sent again and again";
    EXPECT_EQ(sent_rows(), read_audit().records);  // each row once, in order
    EXPECT_EQ(cursor_file(), "after-4");
    EXPECT_EQ(status()["pending"], 0);

    // New rows after the trailing id-less ones go alone.
    text += audit_line(Json{{"event_id", "late"}}) + "\n" + audit_line(Json{{"n", 603}}) + "\n";
    write_file(audit_path(), text);
    std::size_t before = server_->requests(Endpoint::Ingest).size();
    EXPECT_EQ(up.pass(), UploadOutcome::Confirmed);
    EXPECT_EQ(up.pass(), UploadOutcome::NothingNew);
    EXPECT_EQ(server_->requests(Endpoint::Ingest).size(), before + 1);
    EXPECT_EQ(sent_rows(), read_audit().records);
    // Nor does the final pass of the same run send the trailing ones again.
    EXPECT_EQ(up.flush(), UploadOutcome::NothingNew);
}

TEST_F(UploaderTest, ACursorFileThatCannotBeWrittenLeavesTheRowsPending) {
    append(2);
    AuditUploader up(options());
    ASSERT_EQ(up.pass(), UploadOutcome::Confirmed);
    std::vector<std::string> more = append(4);
    std::filesystem::remove(audit_cursor_path());
    std::filesystem::create_directories(audit_cursor_path() / "x");  // no file can replace it

    EXPECT_EQ(up.pass(), UploadOutcome::Failed);
    Json s = status();
    EXPECT_EQ(s["ok"], false);
    EXPECT_EQ(s["pending"], 4);
    EXPECT_EQ(s["last_event_id"], more[3]);  // the server had confirmed them
    EXPECT_NE(s["error"], "");
    EXPECT_EQ(up.cursor(), more[3]);
}

TEST_F(UploaderTest, TheFinalPassSendsTheBacklogWithinItsTime) {
    std::string text;
    for (int i = 0; i < 1200; ++i) text += audit_line(Json{{"event_id", "id-" + std::to_string(i)}}) + "\n";
    write_file(audit_path(), text);
    std::string stopped = append_audit("SERVER", AuditAppend{.event_detail = "Stopped"});

    EXPECT_EQ(AuditUploader(options()).flush(), UploadOutcome::Confirmed);
    ASSERT_EQ(server_->requests(Endpoint::Ingest).size(), 3u);
    EXPECT_EQ(sent_ids(2).back(), stopped);
    EXPECT_EQ(cursor_file(), stopped);
    EXPECT_EQ(status()["pending"], 0);

    // A failing batch ends the pass; its record stands.
    std::filesystem::remove(audit_cursor_path());
    server_->set_answer(Endpoint::Ingest, FakeAnswer{500, "x"});
    server_->clear_requests();
    EXPECT_EQ(AuditUploader(options()).flush(), UploadOutcome::Failed);
    EXPECT_EQ(server_->requests(Endpoint::Ingest).size(), 1u);
    EXPECT_EQ(status()["pending"], 1201);

    // No new batch starts once the time is spent: 0.5 s per batch, 0.8 s in all.
    server_->set_answer(Endpoint::Ingest, FakeAnswer{200, "{}"});
    server_->clear_requests();
    SteppingClock slow(0.5);
    UploaderOptions o = options();
    o.clock = &slow;
    EXPECT_EQ(AuditUploader(o).flush(), UploadOutcome::Confirmed);
    EXPECT_EQ(server_->requests(Endpoint::Ingest).size(), 2u);
    EXPECT_EQ(cursor_file(), "id-999");
}

// At the console's end the final pass may take only the time it is given:
// it does not wait for a pass of the thread that is stuck on a stalled
// server, nor send with a time-out longer than the time left.
TEST_F(UploaderTest, TheFinalPassKeepsToItsTimeLimitWhateverTheServerDoes) {
    append(3);
    qv::testing::StallingServer stalled;
    env_.set("QUORVALE_ADMIN_URL", stalled.base_url());
    UploaderOptions o;  // the system clock: real waits
    o.env = &env_;
    AuditUploader up(o);
    up.start();
    ASSERT_TRUE(stalled.wait_connections(1));  // the thread's pass waits on the server
    EXPECT_EQ(up.flush(0.3), UploadOutcome::OutOfTime);
    // The thread's request has not given up yet (its time-out is 5 s): the
    // final pass did not wait for it, and wrote nothing.
    EXPECT_FALSE(has_status());
    up.stop();
    EXPECT_TRUE(has_status());  // the thread's own failure

    // Alone, its request gets the time left: it fails well before the
    // request's own 5 s time-out.
    std::filesystem::remove(audit_upload_status_path());
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(AuditUploader(o).flush(0.3), UploadOutcome::Failed);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
    EXPECT_EQ(status()["pending"], 3);
}

// The time of the final pass counts from its call: what it spent waiting
// for a pass of the thread is gone. Here the thread's pass takes 10 s of
// the clock (its status record's time stamp), twice the final pass's limit.
TEST_F(UploaderTest, TheFinalPassCountsItsWaitForTheThreadsPass) {
    std::vector<std::string> ids = append(2);
    server_->set_answer(Endpoint::Ingest, FakeAnswer{200, "{}", 0.5});
    SteppingClock clock(10.0);
    UploaderOptions o = options();
    o.clock = &clock;
    AuditUploader up(o);
    UploadOutcome thread_outcome = UploadOutcome::NothingNew;
    std::thread thread_pass([&] { thread_outcome = up.pass(); });
    while (server_->requests(Endpoint::Ingest).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    append(1);  // the "Stopped" record

    EXPECT_EQ(up.flush(5.0), UploadOutcome::OutOfTime);
    thread_pass.join();
    EXPECT_EQ(thread_outcome, UploadOutcome::Confirmed);
    EXPECT_EQ(server_->requests(Endpoint::Ingest).size(), 1u);
    EXPECT_EQ(cursor_file(), ids[1]);
}

// On a long trail the final pass looks for the cursor file's record from
// the trail's start, or counts the rows after its first batch: both keep to
// its time as the sending does. Each look at this clock costs a second, so
// a search or count that keeps an eye on the time spends it.
TEST_F(UploaderTest, TheFinalPassSearchesAndCountsWithinItsTime) {
    std::string text;
    for (int i = 0; i < 30000; ++i) text += audit_line(Json{{"event_id", "id-" + std::to_string(i)}}) + "\n";
    write_file(audit_path(), text);
    struct Case {
        const char* name;
        std::optional<std::string> cursor;
    };
    for (const Case& c : {Case{"an edited cursor: the search", "id-29998"}, Case{"a lost cursor: the count", {}}}) {
        SCOPED_TRACE(c.name);
        if (c.cursor) {
            write_file(audit_cursor_path(), *c.cursor);
        } else {
            std::filesystem::remove(audit_cursor_path());
        }
        TickingClock clock(1.0);
        UploaderOptions o = options();
        o.clock = &clock;
        AuditUploader up(o);
        EXPECT_EQ(up.flush(10.0), UploadOutcome::OutOfTime);
        EXPECT_EQ(up.cursor(), c.cursor);  // a search cut short lost nothing
        EXPECT_TRUE(server_->requests(Endpoint::Ingest).empty());
        EXPECT_FALSE(has_status());
        // With time enough the same pass sends.
        EXPECT_EQ(AuditUploader(o).flush(1000.0), UploadOutcome::Confirmed);
        EXPECT_EQ(sent_ids(0).front(), c.cursor ? "id-29999" : "id-0");
        std::filesystem::remove(audit_upload_status_path());
        server_->clear_requests();
    }
}

// One running console sends each row at most once: the final pass goes on
// from where the thread stands, and no pass of the thread starts after it,
// whether the thread wakes while the final pass waits on a slow server
// (0.6 s per batch) or after it ended. The server cannot tell a row
// without an event id sent twice from a new one.
TEST_F(UploaderTest, TheFinalPassAndTheThreadSendEachRowOnce) {
    for (bool wake_during_final_pass : {true, false}) {
        SCOPED_TRACE(wake_during_final_pass ? "the thread wakes during the final pass" : "it wakes after it");
        std::filesystem::remove(audit_path());
        std::filesystem::remove(audit_cursor_path());
        server_->clear_requests();
        server_->set_answer(Endpoint::Ingest, FakeAnswer{200, "{}"});
        append(3);

        // Every wait of the thread lasts until the test wakes it (or stops).
        VirtualClock clock;
        std::mutex m;
        std::condition_variable cv;
        int sleeps = 0;
        int wakes = 0;
        bool stopping = false;
        clock.on_sleep([&] {
            std::unique_lock<std::mutex> lock(m);
            ++sleeps;
            cv.notify_all();
            cv.wait(lock, [&] { return stopping || wakes >= sleeps; });
        });
        auto thread_waits = [&](int n) {
            std::unique_lock<std::mutex> lock(m);
            return cv.wait_for(lock, std::chrono::seconds(60), [&] { return sleeps >= n; });
        };
        auto wake = [&] {
            std::lock_guard<std::mutex> lock(m);
            ++wakes;
            cv.notify_all();
        };
        UploaderOptions o = options();
        o.clock = &clock;
        AuditUploader up(o);
        up.start();
        ASSERT_TRUE(thread_waits(1));  // its first pass sent the three rows

        // 22 new rows, every other one without an event id, the "Stopped" record last.
        std::string rows;
        for (int i = 0; i < 21; ++i) {
            Json row{{"event", "STATUS"}, {"n", i}};
            if (i % 2 == 0) row["event_id"] = "new-" + std::to_string(i);
            rows += audit_line(row) + "\n";
        }
        std::ofstream(audit_path(), std::ios::app | std::ios::binary) << rows;
        std::string stopped = append_audit("SERVER", AuditAppend{.event_detail = "Stopped"});
        if (wake_during_final_pass) server_->set_answer(Endpoint::Ingest, FakeAnswer{200, "{}", 0.6});

        UploadOutcome final_outcome = UploadOutcome::NothingNew;
        std::thread final_pass([&] { final_outcome = up.flush(); });
        if (wake_during_final_pass) {
            while (server_->requests(Endpoint::Ingest).size() < 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            wake();
        }
        final_pass.join();
        if (!wake_during_final_pass) wake();
        ASSERT_TRUE(thread_waits(2));  // the thread's pass is over
        {
            std::lock_guard<std::mutex> lock(m);
            stopping = true;
        }
        cv.notify_all();
        up.stop();
        clock.on_sleep(nullptr);

        EXPECT_EQ(final_outcome, UploadOutcome::Confirmed);
        ASSERT_EQ(server_->requests(Endpoint::Ingest).size(), 2u);
        EXPECT_EQ(sent_ids(1).size(), 22u);
        EXPECT_EQ(sent_rows(), read_audit().records);  // each row once, in order
        EXPECT_EQ(cursor_file(), stopped);
        EXPECT_EQ(up.cursor(), stopped);
        EXPECT_TRUE(status().contains("last_upload_at"));  // the final pass's record stands
        // Nor does a later pass of the thread send anything.
        append(1);
        EXPECT_EQ(up.pass(), UploadOutcome::Stopped);
        EXPECT_EQ(server_->requests(Endpoint::Ingest).size(), 2u);
    }
    // Nor one of an uploader that was stopped.
    AuditUploader stopped(options());
    stopped.stop();
    EXPECT_EQ(stopped.pass(), UploadOutcome::Stopped);
    EXPECT_EQ(server_->requests(Endpoint::Ingest).size(), 2u);
}

TEST_F(UploaderTest, ErrorsOutsideTheUploadAreRecordedAndThePassesGoOn) {
    std::vector<std::string> ids = append(2);
    // A cursor that cannot be read.
    std::filesystem::create_directories(audit_cursor_path());
    AuditUploader up(options());
    EXPECT_EQ(up.pass(), UploadOutcome::Failed);
    EXPECT_EQ(status()["ok"], false);
    EXPECT_EQ(status()["stale"], true);
    EXPECT_EQ(up.backoff(), 15.0);
    EXPECT_EQ(AuditUploader(options()).flush(), UploadOutcome::Failed);
    EXPECT_TRUE(server_->requests().empty());

    std::filesystem::remove(audit_cursor_path());
    EXPECT_EQ(up.pass(), UploadOutcome::Confirmed);
    EXPECT_EQ(sent_ids(0), ids);

    // A status file that cannot be written: the pass reports the failure and throws nothing.
    append(1);
    std::filesystem::remove(audit_upload_status_path());
    std::filesystem::create_directories(audit_upload_status_path());
    EXPECT_EQ(up.pass(), UploadOutcome::Failed);
    EXPECT_EQ(up.cursor(), read_audit().records.back()["event_id"]);  // the server had confirmed
    std::filesystem::remove(audit_upload_status_path());
    EXPECT_EQ(up.pass(), UploadOutcome::NothingNew);

    // An identity that cannot be read fails inside the upload and is retried later.
    append(1);
    write_file(device_path(), "not json");
    EXPECT_EQ(up.pass(), UploadOutcome::Failed);
    EXPECT_EQ(status()["pending"], 1);
}

// The thread: a first pass at once, the back-off between passes, a clean stop.
TEST_F(UploaderTest, ThreadRunsPassesAndWaitsTheBackOff) {
    std::vector<std::string> ids = append(3);
    server_->queue_answer(Endpoint::Ingest, FakeAnswer{500, "a"});
    server_->queue_answer(Endpoint::Ingest, FakeAnswer{500, "b"});

    std::mutex m;
    std::condition_variable cv;
    std::vector<double> waits;
    bool released = false;
    double last = 0.0;
    clock_.on_sleep([&] {
        std::unique_lock<std::mutex> lock(m);
        waits.push_back(clock_.slept() - last);
        last = clock_.slept();
        cv.notify_all();
        cv.wait(lock, [&] { return released || waits.size() < 4; });
    });

    auto up = std::make_unique<AuditUploader>(options());
    up->start();
    EXPECT_TRUE(up->running());
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return waits.size() >= 4; }));
    }
    std::thread stopper([&] { up->stop(); });
    {
        std::lock_guard<std::mutex> lock(m);
        released = true;
    }
    cv.notify_all();
    stopper.join();
    EXPECT_FALSE(up->running());
    clock_.on_sleep(nullptr);

    ASSERT_GE(waits.size(), 4u);
    EXPECT_EQ(std::vector<double>(waits.begin(), waits.begin() + 4), (std::vector<double>{15.0, 22.5, 10.0, 10.0}));
    EXPECT_EQ(server_->requests(Endpoint::Ingest).size(), 3u);
    EXPECT_EQ(cursor_file(), ids[2]);
}

// On the system clock the thread waits 10 s between passes; a stop made
// while it waits ends the wait, and a stopped uploader starts (and stops)
// again.
TEST_F(UploaderTest, StopEndsTheWaitOfTheSystemClock) {
    env_.unset("QUORVALE_ADMIN_URL");  // every pass is empty
    std::mutex m;
    std::condition_variable cv;
    int waits = 0;
    UploaderOptions o;
    o.env = &env_;
    o.on_wait = [&] {
        std::lock_guard<std::mutex> lock(m);
        ++waits;
        cv.notify_all();
    };
    AuditUploader up(o);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        up.start();
        up.start();  // already running: nothing happens
        EXPECT_TRUE(up.running());
        {
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return waits >= round; }));
        }
        auto begun = std::chrono::steady_clock::now();
        up.stop();
        // Well under the 10 s the wait would otherwise last.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
        EXPECT_FALSE(up.running());
        EXPECT_EQ(waits, round);  // one thread, one wait, per start
    }
    up.stop();
}

}  // namespace
}  // namespace qv::app
