// The scene folder's desktop driven through the program's own readers,
// sender, click capture and Excel bridge.

#include "platform/sim/scene.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "config/config.h"
#include "excel/bridge.h"
#include "send/calibration.h"
#include "send/ui.h"
#include "source/reader.h"

namespace qv::platform::sim {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

fs::path fresh_dir(const std::string& name) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    auto dir = fs::temp_directory_path() / ("qv_scene_" + name + "_" + std::to_string(stamp));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

config::Config make_config(int mode, const std::string& source_title, const std::string& send_title,
                           const std::string& send_process, double click_x = 0.5,
                           double click_y = 0.5) {
    const bool uia = mode == 3;
    return config::Config{.mode = mode,
                          .source_window_title = source_title,
                          .source_process_name = uia ? "" : "DEzavMessenger.exe",
                          .poll_interval_ms = 100,
                          .process_existing_on_start = false,
                          .excel_workbook = "",
                          .excel_sheet = "",
                          .sanity_abs_floor = 100000000.0,
                          .send_process_name = send_process,
                          .send_window_title = send_title,
                          .message_template = "",
                          .send_input_x = click_x,
                          .send_input_y = click_y,
                          .send_foreground_retry_pause_seconds = 0.05,
                          .send_activate_show_pause_seconds = 0.05,
                          .send_after_activate_pause_seconds = 0.05,
                          .send_input_click_pause_seconds = 0.05,
                          .send_paste_pause_seconds = 0.05,
                          .send_send_pause_seconds = 0.05,
                          .stop_flag_path = "watcher.stop",
                          .log_level = "INFO",
                          .log_path = "log.logs",
                          .config_path = "profile.json",
                          .sent_after = "one-shot"};
}

const char* const kRoom = "[채권] Harnvik";
const char* const kBook = "C:\\Desk\\pnl.xlsx";

// Messenger with its own input, Notepad, a UI Automation chat window, one
// workbook whose P&L falls as the yield rises (zero at 3.5), and a click in
// the middle of Notepad's edit control half a second into a capture.
const char* const kScene = R"({
  "messenger": {"title": "[채권] Harnvik", "rect": [0, 0, 800, 700]},
  "target": {"title": "제목 없음 - 메모장", "rect": [1000, 100, 1600, 700],
             "edit": {"rect": [1010, 150, 1590, 690]}},
  "uia": {"title": "VELDRAMOSS Chat"},
  "excel": {"workbooks": [{"full_name": "C:\\Desk\\pnl.xlsx",
                           "sheets": [{"name": "Calc", "cells": {"A2": "26-5", "B2": 3.5},
                                       "formulas": {"C2": {"of": "b2", "times": -10000, "plus": 35000}}}]}]},
  "clicks": [{"at": 0.5, "x": 1300, "y": 250, "button": "down"}, {"at": 0.6, "button": "up"}]
})";

class SceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fresh_dir("t");
        env.set("LOCALAPPDATA", (dir / "local").string());
    }
    void TearDown() override { fs::remove_all(dir); }

    void write(const std::string& name, const std::string& text) {
        std::ofstream out(dir / name, std::ios::binary);
        out << text;
    }
    void post(const std::string& line) { append_line(dir / CHAT_FILE, line); }
    std::unique_ptr<SceneDesktop> open_scene(const std::string& scene = kScene) {
        write(SCENE_FILE, scene);
        return SceneDesktop::open(dir, clock, env);
    }
    std::vector<std::string> sent_lines() { return splitlines(read_text(dir / SENT_FILE)); }

    static std::vector<std::string> texts(const std::vector<source::SourceLine>& lines) {
        std::vector<std::string> out;
        for (const auto& l : lines) out.push_back(l.text);
        return out;
    }

    fs::path dir;
    VirtualClock clock;
    MapEnv env;
};

// ------------------------------------------------------------------ chat readers

TEST_F(SceneTest, EveryReaderModeSeesLinesAppendedToTheChatFile) {
    write(CHAT_FILE, "A증권 (9:00:01) : hello\nB은행 (9:00:02) : 26-5 12+\n");
    auto scene = open_scene();
    const Platform& p = scene->desktop().platform;
    auto messenger = source::create_source_reader(make_config(2, kRoom, "메모장", "notepad.exe"), p);
    auto uia = source::create_source_reader(make_config(3, "VELDRAMOSS", "메모장", "notepad.exe"), p);
    for (auto* reader : {messenger.get(), uia.get()}) {
        reader->initialize_watermark(false);
        EXPECT_TRUE(reader->get_new_message_lines().empty());
    }

    post("C증권 (9:00:03) : 26-5 15-");
    post("D은행 (9:00:04) : 감사");
    for (auto* reader : {messenger.get(), uia.get()}) {
        EXPECT_THAT(texts(reader->get_new_message_lines()),
                    ElementsAre("C증권 (9:00:03) : 26-5 15-", "D은행 (9:00:04) : 감사"));
        EXPECT_TRUE(reader->get_new_message_lines().empty());
    }

    post("E증권 (9:00:05) : 26-5 11+");
    for (auto* reader : {messenger.get(), uia.get()})
        EXPECT_THAT(texts(reader->get_new_message_lines()), ElementsAre("E증권 (9:00:05) : 26-5 11+"));
}

TEST_F(SceneTest, ALongChatIsReadAsItsTailFromTheMessengersMemory) {
    std::string chat;
    for (int i = 0; chat.size() < 250000; ++i) chat += "line " + std::to_string(i) + " (9:00:00) : filler text\n";
    write(CHAT_FILE, chat);
    auto scene = open_scene();
    auto reader = source::create_source_reader(make_config(2, kRoom, "메모장", "notepad.exe"),
                                               scene->desktop().platform);
    reader->initialize_watermark(false);
    post("A증권 (9:10:00) : 26-5 12+");
    EXPECT_THAT(texts(reader->get_new_message_lines()), ElementsAre("A증권 (9:10:00) : 26-5 12+"));
    EXPECT_GT(scene->windows().calls("EM_GETTEXTRANGE"), 0);
    EXPECT_EQ(scene->windows().live_blocks(scene->windows().get_window_thread_process_id(scene->chat_pane()).process_id), 0u);
}

TEST_F(SceneTest, HoursOfPollingKeepTheDesktopsRecordsBounded) {
    write(CHAT_FILE, "first (9:00:01) : a\n");
    auto scene = open_scene();
    const Platform& p = scene->desktop().platform;
    auto messenger = source::create_source_reader(make_config(2, kRoom, "메모장", "notepad.exe"), p);
    auto uia = source::create_source_reader(make_config(3, "VELDRAMOSS", "메모장", "notepad.exe"), p);
    std::size_t most = 0;
    for (int i = 0; i < 3000; ++i) {
        messenger->get_new_message_lines();
        uia->get_new_message_lines();
        most = std::max({most, scene->windows().journal().size(), scene->windows().messages().size()});
    }
    EXPECT_LT(most, 10000u);
}

TEST_F(SceneTest, ChatFileBytesAreReadForgivingly) {
    // A byte-order mark from a Windows editor, CR LF breaks and a stray byte.
    write(CHAT_FILE, "\xEF\xBB\xBF" "first (9:00:01) : a\r\nsecond (9:00:02) : b\xFF\r\n");
    auto scene = open_scene();
    auto reader = source::create_source_reader(make_config(2, kRoom, "메모장", "notepad.exe"),
                                               scene->desktop().platform);
    EXPECT_THAT(texts(reader->get_visible_message_lines()),
                ElementsAre("first (9:00:01) : a", "second (9:00:02) : b\xEF\xBF\xBD"));
}

TEST_F(SceneTest, AMissingChatFileIsAnEmptyChat) {
    auto scene = open_scene();
    auto reader = source::create_source_reader(make_config(1, kRoom, kRoom, "DEzavMessenger.exe"),
                                               scene->desktop().platform);
    EXPECT_TRUE(reader->get_visible_message_lines().empty());
    post("first (9:00:01) : a");
    EXPECT_THAT(texts(reader->get_visible_message_lines()), ElementsAre("first (9:00:01) : a"));
}

// ------------------------------------------------------------------ sending

TEST_F(SceneTest, RepliesSentWithEnterGoToTheSentFile) {
    clock.set_wall(1800000000.0);
    auto scene = open_scene();
    Desktop& d = scene->desktop();
    send::ChatSender sender(send::SendServices{d.platform.window, d.platform.process, d.input, d.platform.clock});

    sender.send_text("26-5 12+ 확인", make_config(2, kRoom, "메모장", "notepad.exe"));
    sender.send_text("two\nlines \\ back", make_config(1, kRoom, kRoom, "DEzavMessenger.exe", 0.5, 0.9));

    const std::string stamp = iso_local(1800000000.0);
    EXPECT_THAT(sent_lines(), ElementsAre(stamp + "\t26-5 12+ 확인", stamp + "\ttwo\\nlines \\\\ back"));
    EXPECT_EQ(scene->input().transcript(scene->target_edit()), std::vector<std::string>{"26-5 12+ 확인"});
    EXPECT_EQ(scene->input().transcript(scene->messenger_input()), std::vector<std::string>{"two\nlines \\ back"});
}

TEST_F(SceneTest, AnEmptyEnterRecordsNothing) {
    auto scene = open_scene();
    scene->desktop().input.press_enter();
    EXPECT_FALSE(fs::exists(dir / SENT_FILE));
}

// ------------------------------------------------------------------ click capture

TEST_F(SceneTest, TheCaptureSeesTheScenesClickEveryTime) {
    auto scene = open_scene();
    Desktop& d = scene->desktop();
    send::ChatSender sender(send::SendServices{d.platform.window, d.platform.process, d.input, d.platform.clock});
    const auto cfg = make_config(2, kRoom, "메모장", "notepad.exe");

    const auto first = app::capture_click_ratio(sender, cfg, 5.0);
    EXPECT_DOUBLE_EQ(first.first, 0.5);
    EXPECT_DOUBLE_EQ(first.second, 150.0 / 600.0);

    clock.advance(30.0);  // a later capture plays the clicks again
    const auto second = app::capture_click_ratio(sender, cfg, 5.0);
    EXPECT_EQ(second, first);
}

// ------------------------------------------------------------------ Excel

TEST_F(SceneTest, ThePnlFollowsTheWrittenYieldEitherWay) {
    auto scene = open_scene();
    excel::ExcelBridge bridge(scene->desktop().automation, clock, kBook, "");
    bridge.connect();
    bridge.require_automatic_calculation();
    EXPECT_EQ(bridge.read_cell_text("A2"), "26-5");

    const auto [loss, before] = bridge.write_yield_read_pnl("B2", "C2", 3.512);
    EXPECT_NEAR(loss, -120.0, 1e-6);
    ASSERT_TRUE(before);
    EXPECT_NEAR(*before, 0.0, 1e-9);
    const auto [gain, previous] = bridge.write_yield_read_pnl("B2", "C2", 3.49);
    EXPECT_NEAR(gain, 100.0, 1e-6);
    EXPECT_NEAR(previous.value_or(0.0), -120.0, 1e-6);

    const auto books = excel::list_visible_open_workbooks(*scene->desktop().automation);
    ASSERT_EQ(books.size(), 1u);
    EXPECT_EQ(books[0].name, "pnl.xlsx");
    EXPECT_EQ(books[0].full_name, kBook);
    EXPECT_THAT(books[0].sheets, ElementsAre("Calc"));
}

TEST_F(SceneTest, ExcelStateStaysInItsProcess) {
    auto one = open_scene();
    auto two = SceneDesktop::open(dir, clock, env);
    excel::ExcelBridge first(one->desktop().automation, clock, kBook, "Calc");
    excel::ExcelBridge second(two->desktop().automation, clock, kBook, "Calc");
    first.write_yield_read_pnl("B2", "C2", 4.0);
    EXPECT_EQ(second.read_cell_text("B2"), "3.5");
}

TEST_F(SceneTest, ManualCalculationIsReported) {
    auto scene = open_scene(R"({"excel": {"calculation": "manual",
        "workbooks": [{"full_name": "C:\\b.xlsx", "sheets": [{"name": "S"}]}]}})");
    excel::ExcelBridge bridge(scene->desktop().automation, clock, "C:\\b.xlsx", "");
    EXPECT_THROW(bridge.require_automatic_calculation(), excel::ExcelBridgeError);
}

// ------------------------------------------------------------------ no scene

TEST_F(SceneTest, WithoutASceneTheDesktopIsEmpty) {
    for (const fs::path& folder : {fs::path(), dir / "missing", dir}) {  // dir holds no scene file
        SCOPED_TRACE(folder.string());
        auto scene = SceneDesktop::open(folder, clock, env);
        EXPECT_FALSE(scene->loaded());
        Desktop& d = scene->desktop();

        auto reader = source::create_source_reader(make_config(2, kRoom, "메모장", "notepad.exe"), d.platform);
        EXPECT_THROW(reader->find_source_window(), source::SourceReaderError);

        send::ChatSender sender(send::SendServices{d.platform.window, d.platform.process, d.input, d.platform.clock});
        try {
            sender.ensure_target_window(make_config(2, kRoom, "메모장", "notepad.exe"));
            ADD_FAILURE() << "no target expected";
        } catch (const send::SendError& e) {
            EXPECT_STREQ(e.what(), "notepad.exe is not running");
        }

        ASSERT_NE(d.automation, nullptr);
        excel::ExcelBridge bridge(d.automation, clock, kBook, "");
        EXPECT_THROW(bridge.connect(), excel::ExcelBridgeError);
        EXPECT_TRUE(excel::list_visible_open_workbooks(*d.automation).empty());
    }
}

// ------------------------------------------------------------------ bad scene files

TEST_F(SceneTest, ABadSceneFileNamesTheFileAndTheProblem) {
    struct Case {
        std::string text;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"{\"messenger\": ", "not valid JSON: "},
        {"[]", "the scene must be a JSON object"},
        {R"({"mesenger": {}})", "unknown key 'mesenger' in the scene"},
        {R"({"messenger": {"rect": [0, 0, 10]}})", "messenger.rect must be [left, top, right, bottom]"},
        {R"({"messenger": {"rect": [10, 0, 0, 10]}})", "messenger.rect must not have right < left"},
        {R"({"target": {"title": ""}})", "target.title must not be empty"},
        {R"({"excel": {"workbooks": [{"sheets": [{"name": "S"}]}]}})", "excel.workbooks[0].full_name is required"},
        {R"({"excel": {"workbooks": [{"full_name": "b", "sheets": [{"name": "S", "cells": {"1A": 2}}]}]}})",
         "excel.workbooks[0].sheets[0].cells: '1A' is not a cell address"},
        {R"({"excel": {"workbooks": [{"full_name": "b", "sheets": [{"name": "S", "formulas": {"C1": {"of": "B1", "times": "x"}}}]}]}})",
         "excel.workbooks[0].sheets[0].formulas.C1.times must be a number"},
        {R"({"excel": {"calculation": "sometimes"}})", "excel.calculation must be"},
        {R"({"clicks": [{"at": 1, "x": 5}]})", "clicks[0] needs both x and y, or neither"},
        {R"({"clicks": [{"at": 1, "button": "middle"}]})", "clicks[0].button must be \"down\" or \"up\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write(SCENE_FILE, c.text);
        try {
            SceneDesktop::open(dir, clock, env);
            ADD_FAILURE() << "no error";
        } catch (const SceneError& e) {
            EXPECT_THAT(e.what(), HasSubstr(path_text(dir / SCENE_FILE) + ": " + c.problem));
        }
    }
}

// ------------------------------------------------------------------ the demo scene

TEST_F(SceneTest, TheDemoSceneAnswersAQuote) {
    const char* source = std::getenv("QV_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "QV_SOURCE_DIR names the source tree";
    const fs::path scene_dir = dir / "demo";
    const std::string command =
        "bash '" + (fs::path(source) / "scripts" / "demo-scene").string() + "' '" + scene_dir.string() + "' > '" +
        (dir / "out.txt").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << read_text(dir / "out.txt");
    EXPECT_THAT(read_text(dir / "out.txt"), HasSubstr(">> \"" + (scene_dir / CHAT_FILE).string() + "\""));

    auto scene = SceneDesktop::open(scene_dir, clock, env);
    ASSERT_TRUE(scene->loaded());
    Desktop& d = scene->desktop();
    auto reader = source::create_source_reader(make_config(2, kRoom, "메모장", "notepad.exe"), d.platform);
    reader->initialize_watermark(false);
    EXPECT_FALSE(reader->get_visible_message_lines().empty());
    append_line(scene_dir / CHAT_FILE, "A증권 (9:30:00) : 26-5 12+");
    EXPECT_THAT(texts(reader->get_new_message_lines()), ElementsAre("A증권 (9:30:00) : 26-5 12+"));

    // Calibrate on Notepad, then on the messenger's input (the Notepad click is
    // ignored there), and send into the messenger at the captured point.
    send::ChatSender sender(send::SendServices{d.platform.window, d.platform.process, d.input, d.platform.clock});
    const auto notepad = app::capture_click_ratio(sender, make_config(2, kRoom, "메모장", "notepad.exe"), 5.0);
    EXPECT_DOUBLE_EQ(notepad.first, 0.5);
    clock.advance(30.0);
    const auto room = app::capture_click_ratio(sender, make_config(1, kRoom, kRoom, "DEzavMessenger.exe"), 5.0);
    EXPECT_DOUBLE_EQ(room.first, 0.5);
    sender.send_text("26-5 12- 확인", make_config(1, kRoom, kRoom, "DEzavMessenger.exe", room.first, room.second));
    const auto sent = splitlines(read_text(scene_dir / SENT_FILE));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_THAT(sent[0], ::testing::EndsWith("\t26-5 12- 확인"));

    const auto books = excel::list_visible_open_workbooks(*d.automation);
    ASSERT_EQ(books.size(), 1u);
    excel::ExcelBridge bridge(d.automation, clock, books[0].full_name, "");
    bridge.require_automatic_calculation();
    const double low = bridge.write_yield_read_pnl("B2", "C2", 3.0).first;
    const double high = bridge.write_yield_read_pnl("B2", "C2", 4.0).first;
    EXPECT_TRUE((low < 0) != (high < 0)) << low << " " << high;
}

}  // namespace
}  // namespace qv::platform::sim
