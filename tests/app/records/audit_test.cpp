#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "app/records/audit.h"
#include "app/records/fixture.h"
#include "base/clock.h"
#include "base/json.h"
#include "core/logger.h"

namespace qv::app {
namespace {

using testing::RecordsTest;

class CountingRandom : public Random {
public:
    std::string uuid4() override {
        char buf[40];
        std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", ++n_);
        return buf;
    }
    std::string bytes(std::size_t n) override { return std::string(n, '\0'); }

private:
    int n_ = 0;
};

class AuditTest : public RecordsTest {
protected:
    std::filesystem::path trail() const { return data() / "audit.jsonl"; }
    std::vector<std::string> ids(const std::optional<std::string>& after = std::nullopt) {
        std::vector<std::string> out;
        for (const Json& r : read_audit(after).records) out.push_back(r["event_id"].get<std::string>());
        return out;
    }
    VirtualClock clock_{1767571387.0};
    CountingRandom random_;
    AuditAppend opts(AuditAppend o = {}) {
        o.clock = &clock_;
        o.random = &random_;
        return o;
    }
};

TEST(AuditEvents, Normalisation) {
    const std::pair<Json, const char*> cases[] = {
        {" SETTINGS ", "SETTINGS"}, {"SERVER", "SERVER"},         {"PROFILE", "PROFILE"},
        {"STATUS", "STATUS"},       {"settings", "STATUS"},        {"", "STATUS"},
        {nullptr, "STATUS"},        {false, "STATUS"},             {"SOMETHING", "STATUS"},
        {"CALIBRATION", "SETTINGS"}, {"PROFILE_REJECTED", "PROFILE"}, {"PROFILE_SAVED", "PROFILE"},
        {"PROFILE_RUNTIME_SAVED", "PROFILE"}, {"WATCHER_STARTED", "STATUS"}, {"SEND_RESULT", "STATUS"},
        {"calibration", "STATUS"},
    };
    for (const auto& [event, expected] : cases) EXPECT_EQ(normalize_audit_event(event), expected) << event;
}

TEST_F(AuditTest, RecordBytesAndKeyOrder) {
    AuditAppend o;
    o.event_detail = "(09:03:07) 전송 완료";
    o.detail = parse_json(R"({"state": "SENT", "n": 1.5, "q": "a\"b\\c\nd\u0001"})");
    o.fields = parse_json(R"({"event": "X", "name": "desk", "timestamp": "T", "device_id": "d-1"})");
    std::string id = append_audit("WATCHER_STARTED", opts(o));
    EXPECT_EQ(id, "00000000-0000-4000-8000-000000000001");
    std::string expected = std::string("{\"event_id\": \"") + id + "\", \"timestamp\": \"" + iso_local(1767571387.0) +
                           "\", \"event\": \"STATUS\", \"event_detail\": \"(09:03:07) 전송 완료\", \"detail\": "
                           "{\"state\": \"SENT\", \"n\": 1.5, \"q\": \"a\\\"b\\\\c\\nd\\u0001\"}, "
                           "\"name\": \"desk\", \"device_id\": \"d-1\"}\n";
    EXPECT_EQ(slurp(trail()), text_file(expected));

    // A detail that is not an object is stored as {}; no event_detail is "".
    append_audit("SETTINGS", opts({.detail = parse_json("[1, 2]")}));
    append_audit("SETTINGS", opts({.event_detail = nullptr, .detail = "text"}));
    auto records = read_audit().records;
    ASSERT_EQ(records.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(records[i]["detail"], Json::object());
        EXPECT_EQ(records[i]["event_detail"], "");
        EXPECT_EQ(records[i]["event"], "SETTINGS");
        EXPECT_EQ(records[i].size(), 5u);
    }
}

TEST_F(AuditTest, ReadingSkipsDamagedLinesAndFollowsTheCursor) {
    std::string a = append_audit("STATUS", opts());
    std::ofstream(trail(), std::ios::app | std::ios::binary) << "\n   \nplain words\n{\"event_id\": \"x\"\n[1, 2]\n";
    std::string b = append_audit("STATUS", opts());
    std::ofstream(trail(), std::ios::app | std::ios::binary) << "{\"event_id\": \"y\"} trailing\r\n";
    std::string c = append_audit("STATUS", opts());

    EXPECT_EQ(ids(), (std::vector<std::string>{a, b, c}));
    EXPECT_EQ(ids(a), (std::vector<std::string>{b, c}));
    EXPECT_EQ(ids(c), std::vector<std::string>{});
    EXPECT_TRUE(read_audit(c).cursor_found);

    AuditRead unknown = read_audit(std::string("no-such-id"));
    EXPECT_TRUE(unknown.records.empty());
    EXPECT_FALSE(unknown.cursor_found);  // the uploader must start again

    int seen = 0;
    EXPECT_TRUE(iter_audit([&](const Json&) { return ++seen < 1; }));
    EXPECT_EQ(seen, 1);
}

TEST_F(AuditTest, FirstCopyOfARepeatedIdOpensTheGate) {
    std::filesystem::create_directories(data());
    std::ofstream(trail(), std::ios::binary) << "{\"event_id\": \"a\"}\r\n{\"event_id\": \"b\"}\r\n"
                                              << "{\"event_id\": \"a\"}\r\n{\"event_id\": \"c\"}\r\n";
    EXPECT_EQ(ids("a"), (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(AuditTest, MissingTrail) {
    EXPECT_TRUE(read_audit().records.empty());
    EXPECT_TRUE(read_audit().cursor_found);
    EXPECT_FALSE(read_audit(std::string("a")).cursor_found);
    EXPECT_FALSE(std::filesystem::exists(trail()));
}

// One undecodable line (a writer cut inside a Korean character, a damaged
// byte) is skipped like a line that does not parse; the records around it
// stay readable, through the cursor too, and it is logged once.
TEST_F(AuditTest, UndecodableLineIsSkippedAndLoggedOnce) {
    std::ostringstream console;
    core::detail::reset_logging();
    core::set_console_stream(&console);
    std::string a = append_audit("STATUS", opts());
    const std::string cut_korean = "{\"event_id\": \"\xED\x95\"}";  // "한" without its last byte
    std::ofstream(trail(), std::ios::app | std::ios::binary) << "{\"event_id\": \"\xFF\"}\n" << cut_korean << "\n";
    std::string b = append_audit("STATUS", opts());
    EXPECT_EQ(ids(), (std::vector<std::string>{a, b}));
    EXPECT_EQ(ids(a), std::vector<std::string>{b});
    EXPECT_TRUE(read_audit(b).cursor_found);
    const std::string logged = console.str();
    core::set_console_stream(nullptr);
    core::detail::reset_logging();
    std::size_t count = 0;
    for (std::size_t at = logged.find("AUDIT_LINE_SKIPPED"); at != std::string::npos;
         at = logged.find("AUDIT_LINE_SKIPPED", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2u) << logged;  // two bad lines, each logged once over three reads
}

// A writer that died in the middle of an append left the last line without
// its end: the next record starts on a line of its own, and only the torn
// line is lost.
TEST_F(AuditTest, TornLastLineIsEndedBeforeTheNextRecord) {
    std::string a = append_audit("STATUS", opts());
    std::ofstream(trail(), std::ios::app | std::ios::binary) << "{\"event_id\": \"torn\", \"timest";
    std::string b = append_audit("STATUS", opts());
    std::string c = append_audit("STATUS", opts());
    EXPECT_EQ(ids(), (std::vector<std::string>{a, b, c}));
    const std::string bytes = slurp(trail());
    EXPECT_NE(bytes.find(text_file("\"timest\n{\"event_id\": \"" + b)), std::string::npos) << bytes;

    // A trail cut in a CR LF pair (Windows line ends) needs no further break.
    spit(trail(), "{\"event_id\": \"x\"}\r");
    std::string d = append_audit("STATUS", opts());
    EXPECT_EQ(slurp(trail()), "{\"event_id\": \"x\"}\r" + text_file(audit_line(read_audit(std::string("x")).records.at(0)) + "\n"));
    EXPECT_EQ(ids(), (std::vector<std::string>{"x", d}));
}

TEST_F(AuditTest, ExplicitPathCreatesItsFolder) {
    std::filesystem::path elsewhere = root_ / "a" / "b" / "trail.jsonl";
    append_audit("SERVER", opts({.path = elsewhere}));
    EXPECT_EQ(read_audit(std::nullopt, elsewhere).records.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(trail()));
}

TEST_F(AuditTest, UploadStatusFile) {
    EXPECT_EQ(dump_wire(read_audit_upload_status()), R"({"ok": true, "pending": 0, "stale": false})");
    const std::pair<const char*, const char*> cases[] = {
        {"[1, 2]", R"({"ok": false, "stale": true})"},
        {"{", R"({"ok": false, "pending": 0, "stale": true, "error": "status unreadable"})"},
        {"\xEF\xBB\xBF{}", R"({"ok": false, "pending": 0, "stale": true, "error": "status unreadable"})"},
        {"{\"error\": \"\xFF\"}", R"({"ok": false, "pending": 0, "stale": true, "error": "status unreadable"})"},
        {R"({"z": 1, "a": [true]})", R"({"z": 1, "a": [true]})"},
    };
    for (const auto& [bytes, expected] : cases) {
        spit(data() / "audit_upload_status.json", bytes);
        EXPECT_EQ(dump_wire(read_audit_upload_status()), expected) << bytes;
    }
    Json payload = parse_json(R"({"ok": true, "last_event_id": null, "pending": 0, "stale": false, "error": "오류"})");
    write_audit_upload_status(payload);
    EXPECT_EQ(slurp(data() / "audit_upload_status.json"), text_file(dump_state(payload)));
    EXPECT_EQ(read_audit_upload_status(), payload);
    EXPECT_FALSE(std::filesystem::exists(data() / "audit_upload_status.json.tmp"));
}

// Several threads of one process append at the same time: every record
// arrives whole.
TEST_F(AuditTest, ConcurrentThreadsLoseNoRecord) {
    constexpr int kThreads = 4;
    constexpr int kEach = 100;
    std::filesystem::path target = trail();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, target] {
            for (int i = 0; i < kEach; ++i) {
                append_audit("STATUS", {.detail = Json{{"pad", std::string(3000, static_cast<char>('a' + t))}},
                                        .path = target});
            }
        });
    }
    for (auto& th : threads) th.join();
    AuditRead read = read_audit(std::nullopt, target);
    EXPECT_EQ(read.records.size(), static_cast<std::size_t>(kThreads * kEach));
}

#ifndef _WIN32  // the writer processes are forked
// Two processes append at the same time: no record is lost or torn.
TEST_F(AuditTest, TwoProcessesAppendingLoseNoRecord) {
    constexpr int kEach = 300;
    std::filesystem::path target = trail();
    std::filesystem::create_directories(target.parent_path());
    std::vector<pid_t> children;
    for (int w = 0; w < 2; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            try {
                for (int i = 0; i < kEach; ++i) {
                    Json detail = {{"writer", w}, {"i", i}, {"pad", std::string(5000 + 31 * i, 'x')}};
                    append_audit("STATUS", {.detail = detail, .path = target});
                }
            } catch (...) {
                code = 1;
            }
            _exit(code);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> event_ids;
    std::set<std::pair<long long, long long>> seen;
    for (const Json& r : read_audit(std::nullopt, target).records) {
        event_ids.insert(r["event_id"].get<std::string>());
        seen.insert({r["detail"]["writer"].get<long long>(), r["detail"]["i"].get<long long>()});
    }
    EXPECT_EQ(seen.size(), 2u * kEach);
    EXPECT_EQ(event_ids.size(), 2u * kEach);
    // Every line of the file is a whole record.
    std::string bytes = slurp(target);
    EXPECT_EQ(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')), 2u * kEach);
}
#endif

}  // namespace
}  // namespace qv::app
