// The setup tests and the click capture, run against a simulated desktop.
#include "app/web/console_fixture.h"

#include <optional>
#include <set>

#include "app/records/profile.h"

namespace qv::testing {
namespace {

using platform::Point;
using platform::Rect;

class SetupApiTest : public ConsoleTest {
protected:
    void add_messenger(const std::string& text) {
        auto pid = desk_.add_process("DEzavMessenger.exe");
        auto room = desk_.add_window(pid, "TChatRoomForm", app::DEFAULT_DEZAV_CHAT_TITLE, Rect{0, 0, 800, 600});
        auto frame = desk_.add_child(room, "TPanel", "", Rect{0, 0, 800, 600});
        desk_.add_child(frame, "TJvRichEdit", text, Rect{10, 10, 510, 410});
    }
    // Notepad at (100, 100), 640 x 480.
    void add_notepad() {
        auto pid = desk_.add_process("notepad.exe");
        auto w = desk_.add_window(pid, "Notepad", std::string("제목 없음 - ") + app::NOTEPAD_CHAT_TITLE,
                                  Rect{100, 100, 740, 580});
        desk_.add_child(w, "Edit", "", Rect{100, 100, 740, 580});
    }
    void add_workbook() {
        auto& app = excel_.add_app(1001);
        auto& sheet = app.add_workbook("a.xlsx", "C:\\Books\\a.xlsx").add_sheet("Sheet1");
        sheet.set("A1", 3.5);
        sheet.set_formula("B1", [](const platform::sim::SimSheet& s) {
            return platform::Variant(s.number("A1") * 100.0);
        });
    }
    static std::vector<std::string> keys(const Json& object) {
        std::vector<std::string> out;
        for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
        return out;
    }
    static Json last_settings() {
        auto records = audits("SETTINGS");
        return records.empty() ? Json() : records.back();
    }
};

TEST_F(SetupApiTest, ReadTestReportsTheLastQuoteLine) {
    store_applied(excel_profile());
    add_messenger("hello\n26-5 12+\n26-5 15+\nbye\n");
    start_console();
    auto res = post_json("/api/test-read", {{"instrument", "26-5"}});
    ASSERT_EQ(res->status, 200) << res->body;
    Json a = body_of(res);
    EXPECT_EQ(keys(a), (std::vector<std::string>{"ok", "message", "line", "profile"}));
    EXPECT_EQ(a["line"], "26-5 15+");
    EXPECT_EQ(a["message"], "[테스트 결과] (조건 적용 X) 최근 호가: 26-5 15+");
    EXPECT_EQ(a["profile"]["instrument"], "26-5");
    Json record = last_settings();
    EXPECT_EQ(record["event_detail"], "1 Test ok");
    EXPECT_EQ(record["detail"]["result"],
              (Json{{"step", 1}, {"ok", true}, {"message", a["message"]}, {"line", "26-5 15+"}}));
    EXPECT_EQ(record["name"], "desk-a");
}

TEST_F(SetupApiTest, ReadTestWithoutMessenger) {
    store_applied(excel_profile());
    start_console();
    auto res = post_json("/api/test-read", Json::object());
    EXPECT_EQ(res->status, 400);
    std::string detail = body_of(res)["detail"];
    EXPECT_EQ(detail.rfind("Source preflight failed: ", 0), 0u) << detail;
    EXPECT_EQ(last_settings()["event_detail"], "1 " + detail);
    EXPECT_EQ(last_settings()["detail"]["result"]["ok"], false);
}

TEST_F(SetupApiTest, CalcTestWritesTheTestYield) {
    store_applied(excel_profile());
    add_workbook();
    start_console();
    auto res = post_json("/api/test-calc", {{"threshold", 1000}, {"threshold_op", "<="}});
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(keys(body_of(res)), (std::vector<std::string>{"ok", "message", "profile"}));
    EXPECT_EQ(body_of(res)["message"], "[테스트 결과] 80 입력 시도: A1=3.80, B1=380, \"\u22641,000\" 충족");
    Json result = last_settings()["detail"]["result"];
    EXPECT_EQ(result["yield_input_cell"], "3.8");
    EXPECT_EQ(result["output_cell"], "380.0");
}

TEST_F(SetupApiTest, CalcTestWithoutTheWorkbook) {
    store_applied(excel_profile());
    start_console();
    auto res = post_json("/api/test-calc", Json::object());
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(body_of(res), (Json{{"detail", "Excel preflight failed: Workbook 'C:\\Books\\a.xlsx' is not open in Excel"}}));
    EXPECT_EQ(last_settings()["event_detail"], "2 Excel preflight failed: Workbook 'C:\\Books\\a.xlsx' is not open in Excel");
}

TEST_F(SetupApiTest, CalcTestsLeaveTheApartmentTheyEnter) {
    // The serving threads live as long as the console: every calculation
    // test, passed or failed, leaves each apartment it entered there.
    store_applied(excel_profile());
    start_console();
    ASSERT_EQ(post_json("/api/test-calc", Json::object())->status, 400);  // no workbook open yet
    add_workbook();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(post_json("/api/test-calc", Json::object())->status, 200);
    EXPECT_GT(excel_.apartment_inits, 0);
    EXPECT_EQ(excel_.apartment_uninits, excel_.apartment_inits);
}

// The read test of mode 3 and the calculation test meet on the console's
// serving threads in either order (more requests than threads, the two kinds
// out of step with any rotation): the bridge enters its single-threaded
// apartment there, and UI Automation runs in the multithreaded one.
TEST_F(SetupApiTest, ReadAndCalcTestsShareTheServingThreads) {
    app::TraderProfile p = excel_profile();
    p.mode = 3;
    p.dezav_chat_title = "VELDRAMOSS";
    store_applied(p);
    add_workbook();
    auto chat = desk_.add_uia_window("VELDRAMOSS");
    desk_.add_uia_child(chat, "B은행 (9:00:02) : 26-5 12+", true);
    std::set<std::optional<std::uint32_t>> seen;
    desk_.before("UIA.RootChildren", [&](int) { seen.insert(desk_.apartment()); });
    start_console();
    for (int i = 0; i < 24; ++i) {
        const char* path = i % 3 == 0 ? "/api/test-read" : "/api/test-calc";
        auto res = post_json(path, Json::object());
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << "request " << i << " " << path << ": " << res->body;
    }
    EXPECT_EQ(seen, (std::set<std::optional<std::uint32_t>>{platform::kCoinitMultithreaded}));
}

TEST_F(SetupApiTest, ClickTestUsesTheRequestsPointWithoutStoringIt) {
    store_applied(excel_profile());
    add_notepad();
    start_console();
    auto res = post_json("/api/test-click", {{"send_input_x", 0.1234}});
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(keys(body_of(res)), (std::vector<std::string>{"ok", "message", "profile"}));
    EXPECT_EQ(body_of(res)["message"], "[테스트 결과] 클릭 성공: 창=메모장, X=0.12, Y=0.90");
    EXPECT_EQ(app::load_or_create_machine().send_input_x, 0.5);
    EXPECT_EQ(last_settings()["detail"]["3"]["send_input_x"], 0.1234);

    auto refused = post_json("/api/test-click", {{"send_input_x", "wide"}});
    EXPECT_EQ(body_of(refused), (Json{{"detail", "could not convert string to float: 'wide'"}}));
}

TEST_F(SetupApiTest, ClickTestWithoutTarget) {
    store_applied(excel_profile());
    start_console();
    auto res = post_json("/api/test-click", Json::object());
    EXPECT_EQ(body_of(res), (Json{{"detail", "Send target preflight failed: notepad.exe is not running"}}));
    EXPECT_EQ(last_settings()["event_detail"], "3 Send target preflight failed: notepad.exe is not running");
}

TEST_F(SetupApiTest, CalibrationCapturesTheTradersClick) {
    store_applied(excel_profile());
    add_notepad();
    double now = desk_clock_.monotonic();
    input_.press_at(now + 3.0, Point{420, 340});
    input_.release_at(now + 3.1);
    start_console();
    auto res = post("/api/calibrate", "");
    ASSERT_EQ(res->status, 200) << res->body;
    Json a = body_of(res);
    EXPECT_EQ(a, (Json{{"ok", true}, {"send_input_x", 0.5}, {"send_input_y", 0.5}}));
    EXPECT_EQ(app::load_or_create_machine().send_input_x, 0.5);  // stored only by a settings save
    Json record = last_settings();
    EXPECT_EQ(record["event_detail"], "3 Captured");
    EXPECT_EQ(record["detail"]["result"], (Json{{"step", 3}, {"ok", true}, {"message", "Captured"}}));
}

TEST_F(SetupApiTest, CalibrationTimesOut) {
    store_applied(excel_profile());
    add_notepad();
    start_console();
    auto res = post("/api/calibrate", "");
    EXPECT_EQ(body_of(res), (Json{{"detail", "Timed out waiting for click"}}));
    EXPECT_EQ(last_settings()["event_detail"], "3 Timed out waiting for click");
}

TEST_F(SetupApiTest, NothingRunsWhileTheWatcherRuns) {
    store_applied(excel_profile());
    add_notepad();
    put_state("WATCHING", 1234);
    start_console();
    for (const char* path : {"/api/calibrate", "/api/test-read", "/api/test-calc", "/api/test-click"}) {
        auto res = post(path, "{}");
        EXPECT_EQ(body_of(res), (Json{{"detail", "Stop watcher before changing profile"}})) << path;
    }
    EXPECT_TRUE(audits("SETTINGS").empty());
    put_state("STOPPED");
    app::clear_profile_signature();
    EXPECT_EQ(body_of(post("/api/calibrate", "")), (Json{{"detail", "Profile not applied"}}));
}

}  // namespace
}  // namespace qv::testing
