#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "app/records/audit.h"
#include "app/records/kpi.h"
#include "app/records/fixture.h"
#include "base/files.h"
#include "base/json.h"
#include "support/inode_reuse.h"

namespace qv::app {
namespace {

using testing::RecordsTest;
using qv::testing::inode_of;
using qv::testing::remove_for_inode_reuse;

Json J(const char* text) { return parse_json(text); }

TEST(AuditDetails, ServerAndProfile) {
    EXPECT_EQ(dump_wire(server_detail()), R"({"host": "", "port": null, "engine_version": "0.7.0"})");
    EXPECT_EQ(dump_wire(server_detail("127.0.0.1", 8765)),
              R"({"host": "127.0.0.1", "port": 8765, "engine_version": "0.7.0"})");

    TraderProfile p;
    p.profile_name = "desk";
    p.mode = "3";
    EXPECT_EQ(dump_wire(profile_detail(p)), R"({"profile_name": "desk", "mode": 3, "sent_after": "one-shot"})");
    EXPECT_EQ(dump_wire(profile_detail(J(R"({"sent_after": "", "loop": "loop", "mode": null})"))),
              R"({"profile_name": "", "mode": 0, "sent_after": "loop"})");
    EXPECT_THROW(profile_detail(J(R"({"mode": "two"})")), ValueError);
}

TEST(AuditDetails, SettingsSteps) {
    TraderProfile p;
    p.dezav_chat_title = "room";
    p.required_qty = 5;
    p.looking_for = "OFFER";
    p.excel_workbook = "C:\\b.xlsx";
    MachineCalibration m;
    m.machine_id = "m";
    m.send_input_x = 0.1;
    m.send_input_y = 0.2;
    Json d = settings_detail(p, m);
    EXPECT_EQ(dump_wire(d["1"]),
              R"({"dezav_chat_title": "room", "target": "26-5", "looking_for": "OFFER", "quantity": 5})");
    EXPECT_EQ(dump_wire(d["2"]),
              R"({"excel_workbook": "C:\\b.xlsx", "excel_sheet": "", "yield_input_cell": "A1", "output_cell": "B1", )"
              R"("yield_prefix": 3.0, "threshold_op": ">=", "threshold": 0.0})");
    std::size_t i = 0;
    const char* send_keys[] = {"send_chat_title", "position_check", "send_input_x", "send_input_y"};
    for (auto it = d["3"].begin(); it != d["3"].end(); ++it, ++i) EXPECT_EQ(it.key(), send_keys[i]);
    EXPECT_EQ(d["3"]["send_chat_title"], "[채권] Harnvik");
    EXPECT_EQ(d["3"]["position_check"], "만약 B1이/가 0.0 이상이면, 26-5 5억 매수");
    EXPECT_EQ(d["3"]["send_input_x"], 0.1);
    EXPECT_EQ(d["3"]["send_input_y"], 0.2);
    EXPECT_FALSE(d.contains("result"));

    Json overridden = settings_detail(p, m, 0.25, 0.75, J(R"({"ok": true})"));
    EXPECT_EQ(overridden["3"]["send_input_x"], 0.25);
    EXPECT_EQ(overridden["3"]["send_input_y"], 0.75);
    EXPECT_EQ(overridden["result"], J(R"({"ok": true})"));
    Json bare = settings_detail(p, std::nullopt, nullptr, nullptr, Json::object());
    EXPECT_TRUE(bare["3"]["send_input_x"].is_null());
    EXPECT_TRUE(bare["3"]["send_input_y"].is_null());
    EXPECT_FALSE(bare.contains("result"));

    Json mapping = settings_detail(J(R"({"target": "9-9", "instrument": "1-1", "quantity": 0, "required_qty": 4,
                                         "output_cell": "C3", "pnl_cell": "B1", "threshold_op": ""})"));
    EXPECT_EQ(mapping["1"]["target"], "9-9");
    EXPECT_EQ(mapping["1"]["quantity"], 0);
    EXPECT_EQ(mapping["2"]["output_cell"], "C3");
    EXPECT_EQ(mapping["2"]["threshold_op"], "");
}

TEST(AuditDetails, PositionCheckLine) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"pnl_cell": "B1", "threshold": 0.0, "threshold_op": ">=", "instrument": "26-5", "required_qty": 5,
             "looking_for": "OFFER"})",
         "만약 B1이/가 0.0 이상이면, 26-5 5억 매수"},
        {R"({"pnl_cell": "B1", "threshold": 0.0, "threshold_op": "<=", "instrument": "26-5", "required_qty": null,
             "looking_for": "BID"})",
         "만약 B1이/가 0.0 이하이면, 26-5 …억 매도"},
        {R"({"output_cell": " C2 ", "threshold": -12.5, "threshold_op": "", "target": "1-1", "quantity": 3,
             "looking_for": "offer"})",
         "만약 C2이/가 -12.5 이상이면, 1-1 3억 매수"},
        {R"({"threshold": 250, "threshold_op": " >= "})", "만약 …이/가 250 이하이면, … …억 매도"},
    };
    for (const auto& [profile, line] : cases) EXPECT_EQ(detail::position_check_line(J(profile)), line) << profile;
}

TEST(AuditDetails, MillisecondsAndTimestamps) {
    const std::pair<Json, std::optional<double>> ms[] = {
        {1234.56, 1234.6}, {"12.25", 12.2}, {0.05, 0.1}, {" 7 ", 7.0}, {true, 1.0},
        {"", std::nullopt}, {nullptr, std::nullopt}, {"abc", std::nullopt}, {J("[1]"), std::nullopt},
    };
    for (const auto& [value, expected] : ms) EXPECT_EQ(detail::kpi_ms(value), expected) << value;

    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(detail::history_timestamp("2026-01-05T09:03:07+09:00"), P("2026-01-05 09:03:07", "2026-01-05"));
    EXPECT_EQ(detail::history_timestamp(" 2026-01-05 09:03:07 "), P("2026-01-05 09:03:07", "2026-01-05"));
    EXPECT_EQ(detail::history_timestamp("2026-01-05xx"), P("2026-01-05xx", "2026-01-05"));
    EXPECT_EQ(detail::history_timestamp("05/01/2026 09:03:07"), P("05/01/2026 09:03:07", ""));
    EXPECT_EQ(detail::history_timestamp(nullptr), P("", ""));
}

TEST(AuditDetails, StatusDetail) {
    RuntimeStatus s;
    s.state = "SENT";
    s.instrument = "26-5";
    s.required_qty = 5;
    s.looking_for = "BID";
    s.last_quote = "26-5 12+";
    s.last_pnl = 123.0;
    s.last_action = nullptr;
    Json d = status_detail(s, {.total_ms = 1234.56, .excel_ms = "", .send_ms = "12.25", .mode = "2",
                               .raw_line = "line", .sent_message = ""});
    EXPECT_EQ(dump_wire(d),
              R"({"state": "SENT", "target": "26-5", "quantity": 5, "looking_for": "BID", "threshold": null, )"
              R"("last_quote": "26-5 12+", "last_output": 123.0, "last_action": "", "total_ms": 1234.6, )"
              R"("send_ms": 12.2, "mode": 2, "raw_line": "line"})");

    const std::pair<Json, Json> modes[] = {{"abc", "abc"}, {2.9, 2}, {" 3 ", 3}};
    for (const auto& [mode, expected] : modes) {
        EXPECT_EQ(status_detail(s, {.mode = mode})["mode"], expected) << mode;
    }
    EXPECT_FALSE(status_detail(s, {.mode = ""}).contains("mode"));

    // A snapshot wins, and fills the arguments that were not passed.
    Json snap = J(R"({"state": "WATCHING", "target": "", "instrument": "1-1", "quantity": null, "required_qty": 2,
                      "last_output": null, "last_pnl": 5.5, "total_ms": 10, "mode": 1, "sent_message": "m"})");
    Json from_snap = status_detail(s, {.snapshot = snap});
    EXPECT_EQ(from_snap["state"], "WATCHING");
    EXPECT_EQ(from_snap["target"], "1-1");
    EXPECT_EQ(from_snap["quantity"], 2);
    EXPECT_EQ(from_snap["last_output"], 5.5);
    EXPECT_EQ(from_snap["total_ms"], 10.0);
    EXPECT_EQ(from_snap["mode"], 1);
    EXPECT_EQ(from_snap["sent_message"], "m");
    EXPECT_EQ(dump_wire(status_detail(Json(nullptr))),
              R"({"state": "", "target": "", "quantity": null, "looking_for": "", "threshold": null, )"
              R"("last_quote": "", "last_output": null, "last_action": ""})");
}

class KpiHistoryTest : public RecordsTest {};

TEST_F(KpiHistoryTest, RowsNewestFirst) {
    auto add = [](const char* event, const char* detail, const char* event_detail = "") {
        append_audit(event, {.event_detail = event_detail, .detail = parse_json(detail)});
    };
    add("STATUS", R"({"total_ms": 1234.5, "last_quote": "26-5 12+", "looking_for": "", "mode": "2",
                     "last_action": "act", "last_output": 7.5, "threshold": 0.0, "decision": "level",
                     "level_lo": "10", "level_hi": "20", "level_range": true, "level_op": ""})",
        "(09:00:00) sent");
    add("SETTINGS", R"({"total_ms": 5})");
    add("SEND_RESULT", R"({"total_ms": 1005, "last_quote": "26-5 01/03-", "looking_for": "OFFER"})");
    add("STATUS", R"({"total_ms": null})");
    add("STATUS", R"({"total_ms": "fast"})");
    add("STATUS", R"({"last_quote": "x"})");
    add("STATUS", R"({"total_ms": 2675, "last_quote": " 26-5 ", "last_action": "fallback", "mode": ""})");
    add("STATUS", R"({"total_ms": 0, "last_quote": "26-5\t12+ 3"})");

    Json rows = list_kpi_history();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0]["total_s"], 0.0);
    EXPECT_EQ(rows[0]["quote_level"], "12");  // split at the first run of white space
    EXPECT_EQ(rows[1]["total_s"], 2.67);
    EXPECT_EQ(rows[1]["quote_level"], "");
    EXPECT_EQ(rows[1]["action"], "fallback");
    EXPECT_TRUE(rows[1]["mode"].is_null());
    EXPECT_TRUE(rows[1]["level_range"].is_null());
    EXPECT_EQ(rows[2]["total_s"], 1.0);
    EXPECT_EQ(rows[2]["quote_level"], "020");

    Json first = rows[3];
    const char* keys[] = {"timestamp", "day",      "mode",     "action",      "quote",       "output",  "threshold",
                          "decision",  "level_lo", "level_hi", "level_range", "level_op", "quote_level", "total_s"};
    ASSERT_EQ(first.size(), 14u);
    std::size_t i = 0;
    for (auto it = first.begin(); it != first.end(); ++it, ++i) EXPECT_EQ(it.key(), keys[i]);
    EXPECT_EQ(first["total_s"], 1.23);
    EXPECT_EQ(first["mode"], 2);
    EXPECT_EQ(first["action"], "(09:00:00) sent");
    EXPECT_EQ(first["quote"], "26-5 12+");
    EXPECT_EQ(first["quote_level"], "12");
    EXPECT_EQ(first["output"], 7.5);
    EXPECT_EQ(first["level_range"], true);
    EXPECT_EQ(first["decision"], "level");
    std::string ts = first["timestamp"].get<std::string>();
    ASSERT_EQ(ts.size(), 19u);
    EXPECT_EQ(ts[10], ' ');
    EXPECT_EQ(first["day"], ts.substr(0, 10));
}

TEST_F(KpiHistoryTest, NoTrailNoRows) { EXPECT_EQ(list_kpi_history(), Json::array()); }

// The history kept between calls answers, byte for byte, what a full read
// of the trail answers, whatever happened to the trail in between.
TEST_F(KpiHistoryTest, KeptHistoryAnswersWhatAFullReadDoes) {
    int n = 0;
    auto sent = [&n](const char* quote) {
        ++n;
        Json snapshot = {{"state", "SENT"},       {"target", "26-5"},       {"looking_for", n % 2 ? "BID" : "OFFER"},
                         {"threshold", 1000.0},   {"last_quote", quote},     {"last_output", 950.5 + n},
                         {"last_action", "보냄"}, {"mode", n % 3 + 1},       {"raw_line", std::string("[매도] ") + quote}};
        append_audit("STATUS", {.event_detail = "(09:0" + std::to_string(n % 10) + ":00) 전송 완료",
                                .detail = status_detail(nullptr, {.snapshot = snapshot, .total_ms = 1000 + 7 * n})});
    };
    auto other = [] { append_audit("SERVER", {.event_detail = "Started", .detail = server_detail("localhost", 8765)}); };
    const std::filesystem::path trail = data() / "audit.jsonl";
    auto add_bytes = [&](const std::string& bytes) { std::ofstream(trail, std::ios::app | std::ios::binary) << bytes; };

    KpiHistory kept;
    auto same = [&](const char* when) {
        const std::string text = kept.rows()->text();
        EXPECT_EQ(text, dump_compact(list_kpi_history())) << when;
        return text;
    };
    EXPECT_EQ(same("no trail"), "[]");
    other();
    EXPECT_EQ(same("no rows yet"), "[]");
    for (const char* q : {"26-5 12+", "26-5 015-", "26-5 9/1+"}) sent(q);
    other();
    same("first rows");
    const auto kept_rows = kept.rows();
    same("unchanged");
    EXPECT_EQ(kept.rows(), kept_rows);  // the same rows, not a copy
    sent("26-5 13+");
    sent("26-5 14-");
    const std::string after_appends = same("appended");
    EXPECT_EQ(parse_json(after_appends).size(), 5u);

    // A record still being written shows once it is whole.
    const std::uintmax_t before_torn = std::filesystem::file_size(trail);
    sent("26-5 20+");
    const std::string whole = slurp(trail).substr(before_torn);
    std::filesystem::resize_file(trail, before_torn);
    add_bytes(whole.substr(0, whole.size() / 2));
    EXPECT_EQ(same("torn"), after_appends);
    add_bytes(whole.substr(whole.size() / 2));
    EXPECT_EQ(parse_json(same("completed")).size(), 6u);

    // Shortened: the rows of the records cut off go.
    const std::string full = slurp(trail);
    std::size_t cut = 0;
    for (int lines = 0; lines < 3; ++lines) cut = full.find('\n', cut) + 1;
    std::filesystem::resize_file(trail, cut);
    EXPECT_EQ(parse_json(same("shortened")).size(), 2u);
    sent("26-5 21+");
    same("appended after the cut");

    // Replaced by another trail, longer than the one read.
    const std::filesystem::path other_trail = data() / "other.jsonl";
    std::filesystem::rename(trail, other_trail);
    for (const char* q : {"26-5 30+", "26-5 31+", "26-5 32+", "26-5 33+", "26-5 34+"}) sent(q);
    const std::string replacement = slurp(trail);
    std::filesystem::rename(other_trail, trail);
    same("back to the first");
    spit(other_trail, replacement + full);
    std::filesystem::rename(other_trail, trail);
    EXPECT_EQ(parse_json(same("replaced")).size(), 11u);
    sent("26-5 40+");
    same("appended after the replace");
}

// A history longer than one piece of kept text, growing a record at a
// time and then by many at once.
TEST_F(KpiHistoryTest, LongHistoriesInPieces) {
    const std::filesystem::path trail = data() / "audit.jsonl";
    auto lines = [](int from, int to) {
        std::string text;
        for (int i = from; i < to; ++i) {
            Json record = {{"event_id", "id-" + std::to_string(i)},
                           {"timestamp", "2026-01-05T09:03:07+09:00"},
                           {"event", "STATUS"},
                           {"event_detail", "(09:03:07) Message Sent: 26-5 " + std::to_string(i % 90) + " 5억 매도"},
                           {"detail", {{"total_ms", 1000 + i}, {"last_quote", "26-5 " + std::to_string(i % 90) + "+"}}}};
            text += audit_line(record) + "\r\n";
        }
        return text;
    };
    spit(trail, lines(0, 5000));  // rows of well over one piece
    KpiHistory kept;
    auto same = [&](const char* when) {
        const std::string text = kept.rows()->text();
        EXPECT_EQ(text, dump_compact(list_kpi_history())) << when;
        EXPECT_EQ(kept.rows()->bytes, text.size()) << when;
    };
    same("first");
    EXPECT_GT(kept.rows()->pieces.size(), 1u);
    for (int i = 5000; i < 5003; ++i) {
        std::ofstream(trail, std::ios::app | std::ios::binary) << lines(i, i + 1);
        same("one more");
    }
    std::ofstream(trail, std::ios::app | std::ios::binary) << lines(5003, 9000);
    same("many more");
}

// Calls from several threads while the trail grows: each answer is the
// history of some moment, and the last one the whole history.
TEST_F(KpiHistoryTest, CallsFromSeveralThreads) {
    KpiHistory kept;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                if (!parse_json(kept.rows()->text()).is_array()) ++bad;
            }
        });
    }
    for (int i = 0; i < 60; ++i) append_audit("STATUS", {.detail = Json{{"total_ms", i}}});
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad, 0);
    const std::string text = kept.rows()->text();
    EXPECT_EQ(text, dump_compact(list_kpi_history()));
    EXPECT_EQ(parse_json(text).size(), 60u);
}

// A trail that goes, or gives way to one without KPI rows, leaves no rows
// behind, and each new rows object is told apart from the ones before.
TEST_F(KpiHistoryTest, KeptRowsGoWithTheTrail) {
    const std::filesystem::path trail = data() / "audit.jsonl";
    const struct {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"removed", [&] { std::filesystem::remove(trail); }},
        {"replaced by a trail without KPI rows",
         [&] {
             const std::filesystem::path next = data() / "next.jsonl";
             spit(next, audit_line(Json{{"event_id", "s"}, {"event", "SERVER"}, {"detail", server_detail()}}) + "\n");
             std::filesystem::rename(next, trail);
         }},
        {"emptied in place", [&] { std::filesystem::resize_file(trail, 0); }},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(trail);
        KpiHistory kept;
        for (int i = 0; i < 3; ++i) append_audit("STATUS", {.detail = Json{{"total_ms", 1000 + i}}});
        const auto before = kept.rows();
        ASSERT_EQ(parse_json(before->text()).size(), 3u) << c.name;
        c.change();
        const auto after = kept.rows();
        EXPECT_EQ(after->text(), "[]") << c.name;
        EXPECT_NE(after->version, before->version) << c.name;
        EXPECT_EQ(kept.rows()->version, after->version) << c.name << ": unchanged since";
        append_audit("STATUS", {.detail = Json{{"total_ms", 5}}});
        EXPECT_EQ(kept.rows()->text(), dump_compact(list_kpi_history())) << c.name;
    }
}

// The kept history follows a trail written anew where a reading position
// would look the same: rewritten in place to the same size with other
// action texts, and deleted and written again with records of the same
// length (a new file may get the inode of the one just deleted).
TEST_F(KpiHistoryTest, KeptHistoryFollowsATrailWrittenAnew) {
    const std::filesystem::path trail = data() / "audit.jsonl";
    auto sent = [](const std::filesystem::path& path, const char* action, int n) {
        for (int i = 0; i < n; ++i) {
            append_audit("STATUS", {.event_detail = "(09:00:0" + std::to_string(i) + ") 전송 " + action,
                                    .detail = Json{{"total_ms", 1000 + i}, {"last_quote", "26-5 12+"}},
                                    .fields = Json{{"device_id", "dev-7f3a"}, {"engine_version", "0.7.0"}},
                                    .path = path});
        }
    };
    KpiHistory kept;
    auto same = [&](const char* when) {
        const std::string text = kept.rows()->text();
        EXPECT_EQ(text, dump_compact(list_kpi_history())) << when;
        return parse_json(text);
    };
    sent(trail, "a", 4);
    ASSERT_EQ(same("first").size(), 4u);
    EXPECT_EQ(same("unchanged").size(), 4u);

    const std::filesystem::path other = data() / "other.jsonl";
    sent(other, "b", 4);
    const std::string rewritten = slurp(other);
    ASSERT_EQ(rewritten.size(), std::filesystem::file_size(trail));
    const auto before = inode_of(trail);
    std::ofstream(trail, std::ios::binary | std::ios::trunc) << rewritten;
    ASSERT_EQ(inode_of(trail), before);
    Json rows = same("rewritten in place");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0]["action"], "(09:00:03) 전송 b");
    EXPECT_EQ(same("unchanged after the rewrite"), rows);

    remove_for_inode_reuse(trail);
    sent(trail, "c", 7);
    if (inode_of(trail) != before) GTEST_SKIP() << "the file system gave the new trail another inode";
    rows = same("deleted and written again");
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[6]["action"], "(09:00:00) 전송 c");
}

}  // namespace
}  // namespace qv::app
