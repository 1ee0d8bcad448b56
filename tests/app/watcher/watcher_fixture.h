#pragma once
// A watcher run on the simulated desktop: a private data folder, a
// messenger room whose chat pane the test writes to in virtual time, a
// Notepad window as the send target, a scripted Excel, and the run's log,
// status and audit records read back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/admin/credential.h"
#include "app/records/audit.h"
#include "app/records/deploy.h"
#include "app/records/profile.h"
#include "app/records/profile_store.h"
#include "app/records/runtime_status.h"
#include "app/watcher/run.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/files.h"
#include "core/logger.h"
#include "platform/desktop.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_excel.h"
#include "platform/sim/sim_input.h"

namespace qv::app::testing {

namespace fs = std::filesystem;
using platform::Handle;
using platform::Rect;
namespace sim = platform::sim;

inline constexpr const char* ROOM_TITLE = "[채권] Harnvik";
inline constexpr const char* WORKBOOK = "C:\\Deals\\Book.xlsx";

// The virtual time at which the run starts.
inline constexpr double T0 = 1000.0;

// Names parameterised cases after their `name` field.
struct CaseName {
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P>& info) const {
        return info.param.name;
    }
};

class WatcherTest : public ::testing::Test {
protected:
    WatcherTest() {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("qv_watcher_" + std::to_string(rd()) + "_" + std::to_string(rd()));
        fs::create_directories(root_);
        env_.set("LOCALAPPDATA", path_text(root_));
        env_.set("HOME", path_text(root_ / "home"));
        env_.set("USERPROFILE", path_text(root_ / "home"));
        env_.set("XDG_CONFIG_HOME", path_text(root_ / "config"));
        guard_ = std::make_unique<ScopedRecordsEnv>(env_);
        // The credential key of this test's own (the process keeps one protection).
        set_user_data_protection(std::make_shared<FileKeyProtection>(root_ / "config" / "credential.key"));
        core::detail::reset_logging();
        core::set_console_stream(&console_);
        core::set_log_clock(&clock_);
    }
    ~WatcherTest() override {
        core::detail::reset_logging();
        core::set_console_stream(nullptr);
        core::set_log_clock(nullptr);
        set_user_data_protection(nullptr);
        guard_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path data() const { return root_ / "Quorvale"; }
    fs::path stop_flag() const { return data() / "watcher.stop"; }
    fs::path pid_file() const { return data() / "watcher.pid"; }

    // ---- the desktop -----------------------------------------------------------
    // The messenger's chat room with its chat pane (the source in modes 1 and 2).
    void add_messenger(const std::string& text = "") {
        const auto pid = desk_.add_process("DEzavMessenger.exe");
        room_ = desk_.add_window(pid, "TChatRoomForm", ROOM_TITLE, Rect{0, 0, 800, 600});
        const Handle frame = desk_.add_child(room_, "TPanel", "", Rect{0, 0, 800, 600});
        pane_ = desk_.add_child(frame, "TJvRichEdit", text, Rect{10, 10, 510, 410});
        chat_ = text;
    }
    // Notepad (the send target in modes 2 and 3), its edit control under the click point.
    void add_notepad() {
        const auto pid = desk_.add_process("notepad.exe");
        notepad_ = desk_.add_window(pid, "Notepad", "제목 없음 - 메모장", Rect{100, 100, 900, 700});
        edit_ = desk_.add_child(notepad_, "Edit", "", Rect{100, 100, 900, 700});
    }
    // The mode-3 chat window (UI Automation list items) with one chat line.
    auto add_uia_chat() {
        const auto pid = desk_.add_process("veldramoss.exe");
        const Handle main_window = desk_.add_window(pid, "TVeldraMain", "VELDRAMOSS", Rect{0, 0, 800, 600});
        auto chat_window = desk_.add_uia_window("VELDRAMOSS", "", main_window);
        desk_.add_uia_child(chat_window, "A증권 (9:00:01) : hello", true);
        return chat_window;
    }
    void add_world() {
        add_messenger("09:00 hello\n");
        add_notepad();
    }
    // Appends a line to the chat pane now.
    void chat(const std::string& line) {
        chat_ += line + "\n";
        desk_.set_text_utf8(pane_, chat_);
    }
    // Appends a line at a virtual time (seconds after T0).
    void chat_at(double t, const std::string& line) {
        desk_.at(T0 + t, [this, line] { chat(line); });
    }
    // Creates the stop flag at a virtual time.
    void stop_at(double t) {
        desk_.at(T0 + t, [this] { atomic_write_text(stop_flag(), "stop\r\n"); });
    }
    std::vector<std::string> sent() const { return input_.transcript(edit_); }

    // An Excel with Book.xlsx open: the yield goes to A1 (3.0 before), the
    // P&L in B1 reads 0.0 until a yield is written, then `pnl`.
    sim::SimApp& add_excel(double pnl = 120.0) {
        auto& app = excel_.add_app(101);
        auto& book = app.add_workbook("Book.xlsx", WORKBOOK);
        auto& sheet = book.add_sheet("Sheet1");
        sheet.set("A1", 3.0);
        sheet.set_formula("B1", [pnl](const sim::SimSheet& s) {
            return platform::Variant(s.number("A1") == 3.0 ? 0.0 : pnl);
        });
        return app;
    }

    // ---- the profile -------------------------------------------------------------
    // Mode 2, level band 10-15, looking for BID, one-shot.
    static TraderProfile profile() {
        TraderProfile p;
        p.profile_name = "desk-a";
        p.profile_version = 7;
        p.mode = 2;
        p.instrument = "26-5";
        p.looking_for = "BID";
        p.decision = "level";
        p.level_range = true;
        p.level_lo = "10";
        p.level_hi = "15";
        p.threshold = 0.0;
        p.dezav_chat_title = ROOM_TITLE;
        p.send_chat_title = "메모장";
        p.sent_after = "one-shot";
        p.message_template = "{instrument} {confirm_token} ㅎㅈ";
        return p;
    }
    static TraderProfile excel_profile() {
        TraderProfile p = profile();
        p.decision = "excel";
        p.excel_workbook = WORKBOOK;
        p.excel_sheet = "Sheet1";
        p.yield_input_cell = "A1";
        p.pnl_cell = "B1";
        p.threshold = 100.0;
        p.threshold_op = ">=";
        return p;
    }
    void save(TraderProfile p) { save_profile_raw(p); }

    // ---- the run -------------------------------------------------------------------
    // Runs the watcher; a run still going two virtual minutes later is interrupted.
    int run() {
        WatcherServices services{desktop_, [this] { return clock_.monotonic() > T0 + 120.0 ? 15 : 0; }};
        return run_watcher_from_profile(services);
    }

    // ---- what the run left -------------------------------------------------------
    Json status() const { return read_runtime_status().to_dict(); }
    std::string status_text() const { return read_text(data() / "runtime_status.json"); }
    std::vector<Json> audit() const { return read_audit().records; }
    // The log lines without their time stamp: "INFO WATCHING | ...".
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        std::istringstream in(console_.str());
        std::string line;
        while (std::getline(in, line)) {
            if (line.size() > 20 && line[4] == '-' && line[19] == ' ') out.push_back(line.substr(20));
        }
        return out;
    }
    // The log lines whose message starts with one of the prefixes.
    std::vector<std::string> log_with(const std::vector<std::string>& prefixes) const {
        std::vector<std::string> out;
        for (const auto& l : log_lines()) {
            const std::string message = l.substr(l.find(' ') + 1);
            for (const auto& p : prefixes) {
                if (message.rfind(p, 0) == 0) {
                    out.push_back(l);
                    break;
                }
            }
        }
        return out;
    }
    // A time-stamped action "(hh:mm:ss) text" without its stamp; "<no stamp>" otherwise.
    static std::string untimed(const Json& action) {
        if (!action.is_string()) return "<not a text>";
        const std::string s = action.get<std::string>();
        if (s.size() < 11 || s[0] != '(' || s[3] != ':' || s[6] != ':' || s[9] != ')' || s[10] != ' ')
            return "<no stamp>";
        return s.substr(11);
    }

    fs::path root_;
    MapEnv env_;
    std::unique_ptr<ScopedRecordsEnv> guard_;
    std::ostringstream console_;
    VirtualClock clock_{1700000000.0, T0};
    platform::sim::SimDesktop desk_;
    platform::sim::SimInput input_{desk_, clock_};
    platform::sim::SimExcel excel_{clock_, &desk_.apartments()};
    platform::Desktop desktop_{platform::Platform{desk_, desk_, desk_, desk_, clock_, env_}, input_, &excel_};
    Handle room_ = 0;
    Handle pane_ = 0;
    Handle notepad_ = 0;
    Handle edit_ = 0;
    std::string chat_;
};

}  // namespace qv::app::testing
