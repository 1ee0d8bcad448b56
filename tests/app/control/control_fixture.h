#pragma once
// The common ground of the watcher-control tests: a private data folder and
// environment (with the fixed signing keys), a per-test credential key, and
// a simulated machine (desktop, input, Excel, virtual clock, process table)
// with helpers for the messenger, Notepad, the trader's workbook and a
// signed profile.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/admin/credential.h"
#include "app/admin/device.h"
#include "app/admin/policy_sync.h"
#include "app/admin/profile_signature.h"
#include "app/admin/signing.h"
#include "app/admin/support/fixed_keys.h"
#include "app/control/controller.h"
#include "app/records/audit.h"
#include "app/records/deploy.h"
#include "app/records/paths.h"
#include "app/records/profile.h"
#include "app/records/profile_store.h"
#include "app/records/runtime_status.h"
#include "base/clock.h"
#include "base/env.h"
#include "platform/desktop.h"
#include "platform/sim/sim_child_process.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_excel.h"
#include "platform/sim/sim_input.h"

namespace qv::app {
// How a failed expectation shows a result.
inline void PrintTo(const PreflightResult& result, std::ostream* os) {
    *os << "{" << (result.ok ? "true" : "false") << ", \"" << result.message << "\"}";
}
}  // namespace qv::app

namespace qv::testing {

// The simulated machine the controller works on.
struct SimMachine {
    platform::sim::SimDesktop desk;
    VirtualClock clock{1700000000.0};
    MapEnv env;
    platform::sim::SimInput input{desk, clock};
    platform::sim::SimExcel excel{clock, &desk.apartments()};
    platform::Desktop desktop{platform::Platform{desk, desk, desk, desk, clock, env}, input, &excel};
};

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-control-XXXXXX";
        char* dir = mkdtemp(tmpl);
        ASSERT_NE(dir, nullptr);
        root_ = dir;
        env_.set("LOCALAPPDATA", (root_ / "local").string());
        env_.set("HOME", (root_ / "home").string());
        env_.set(app::PRIVATE_KEY_ENV, FIXED_PRIVATE_KEY);
        env_.set(app::PUBLIC_KEY_ENV, FIXED_PUBLIC_KEY);
        env_guard_ = std::make_unique<app::ScopedRecordsEnv>(env_);
        app::set_user_data_protection(std::make_shared<app::FileKeyProtection>(root_ / "userkey" / "credential.key"));
        app::set_program_root(root_ / "program");
        app::reset_policy_state();
        app::set_link_log_sink([](app::LinkLogLevel, const std::string&) {});
    }

    void TearDown() override {
        app::set_link_log_sink(nullptr);
        app::set_program_root({});
        app::set_user_data_protection(nullptr);
        app::reset_policy_state();
        env_guard_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::filesystem::path data() const { return root_ / "local" / "Quorvale"; }
    std::filesystem::path tmp(const std::string& name) const { return root_ / name; }

    // A complete mode-2 profile ("level" decision) that passes every check.
    static app::TraderProfile good_profile() {
        app::TraderProfile p;
        p.profile_name = "desk-a";
        p.instrument = "26-5";
        p.looking_for = "BID";
        p.required_qty = 10;
        p.level_lo = "50";
        p.level_hi = "60";
        p.level_range = true;
        p.threshold = 1.5;
        p.mode = 2;
        p.decision = "level";
        p.send_chat_title = app::NOTEPAD_CHAT_TITLE;
        return p;
    }

    // The "excel" form of good_profile on the workbook C:\Books\a.xlsx.
    static app::TraderProfile excel_profile() {
        app::TraderProfile p = good_profile();
        p.decision = "excel";
        p.excel_workbook = "C:\\Books\\a.xlsx";
        p.excel_sheet = "Sheet1";
        p.yield_input_cell = "A1";
        p.pnl_cell = "B1";
        return p;
    }

    // Saves the profile as the stored one, with or without the administrator's signature.
    static void store_profile(app::TraderProfile profile, bool signed_ = true) {
        app::save_profile_raw(profile);
        if (signed_) app::save_profile_signature(app::sign_profile_dict(profile));
    }

    // The chat source of modes 1 and 2 and the Notepad send target.
    static void add_windows(SimMachine& m, bool messenger = true, bool notepad = true) {
        using platform::Rect;
        if (messenger) {
            auto pid = m.desk.add_process("DEzavMessenger.exe");
            auto room = m.desk.add_window(pid, "TChatRoomForm", app::DEFAULT_DEZAV_CHAT_TITLE, Rect{0, 0, 800, 600});
            auto frame = m.desk.add_child(room, "TPanel", "", Rect{0, 0, 800, 600});
            m.desk.add_child(frame, "TJvRichEdit", "line 1\n", Rect{10, 10, 510, 410});
        }
        if (notepad) {
            auto pid = m.desk.add_process("notepad.exe");
            auto w = m.desk.add_window(pid, "Notepad", std::string("제목 없음 - ") + app::NOTEPAD_CHAT_TITLE,
                                       Rect{0, 0, 640, 480});
            m.desk.add_child(w, "Edit", "", Rect{0, 0, 640, 480});
        }
    }

    // The trader's workbook open in a visible Excel, calculating automatically.
    static platform::sim::SimApp& add_workbook(SimMachine& m, const std::string& full_name = "C:\\Books\\a.xlsx") {
        auto& app = m.excel.add_app(1001);
        auto& book = app.add_workbook("a.xlsx", full_name);
        auto& sheet = book.add_sheet("Sheet1");
        sheet.set("A1", 3.5);
        sheet.set("B1", 12.0);
        return app;
    }

    static std::vector<Json> audits() { return app::read_audit().records; }
    static app::RuntimeStatus status() { return app::read_runtime_status(); }
    static void put_status(app::RuntimeStatus s) { app::write_runtime_status(s); }

    static std::string slurp(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::filesystem::path root_;
    MapEnv env_;
    std::unique_ptr<app::ScopedRecordsEnv> env_guard_;
};

}  // namespace qv::testing
