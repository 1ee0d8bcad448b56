// The real executable as a child process on a scene folder: a saved profile,
// a chat line appended to the scene's chat file, the reply found in its sent
// file, and the status, audit trail and process files the run leaves.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <signal.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/records/audit.h"
#include "app/records/deploy.h"
#include "app/records/machine.h"
#include "app/records/profile.h"
#include "app/records/profile_store.h"
#include "app/records/runtime_status.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "support/program_scene.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using qv::testing::eventually;

// The trader's workbook on the scene's desktop.
const char* const SCENE_EXCEL = R"({"visible": true, "calculation": "automatic", "recalc_seconds": 0.2,
            "workbooks": [{"full_name": "C:\\Desk\\pnl.xlsx", "name": "pnl.xlsx",
                           "sheets": [{"name": "PnL", "cells": {"B2": 3.5},
                                       "formulas": {"C2": {"of": "B2", "times": -10000, "plus": 35000}}}]}]})";

fs::path private_root() {
    std::random_device rd;
    return fs::temp_directory_path() / ("qv_program_" + std::to_string(rd()) + std::to_string(rd()));
}

class ProgramTest : public ::testing::Test {
protected:
    ProgramTest() : scene_(private_root(), qv::testing::SCENE_GREETING, SCENE_EXCEL), root_(scene_.root()) {
        scene_.apply(env_);
        guard_ = std::make_unique<ScopedRecordsEnv>(env_);
    }
    ~ProgramTest() override {
        child_.kill();
        guard_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path scene() const { return scene_.folder(); }
    fs::path data() const { return scene_.data(); }

    static TraderProfile profile() {
        TraderProfile p;
        p.profile_name = "desk-e2e";
        p.mode = 2;
        p.instrument = "26-5";
        p.looking_for = "BID";
        p.decision = "level";
        p.level_range = true;
        p.level_lo = "10";
        p.level_hi = "15";
        p.dezav_chat_title = qv::testing::SCENE_ROOM_TITLE;
        p.send_chat_title = "메모장";
        p.sent_after = "one-shot";
        p.message_template = "{instrument} {confirm_token} ㅎㅈ";
        return p;
    }
    void save(TraderProfile p) {
        save_profile_raw(p);
        MachineCalibration machine;
        machine.machine_id = "e2e-machine";
        save_machine(machine);
    }

    void start(const std::vector<std::string>& args = {"--run-profile"}) {
        ASSERT_TRUE(child_.start(QV_PROGRAM, args, scene_.vars(), path_text(root_ / "child.out"),
                                 path_text(root_ / "child.log")));
    }
    int wait_exit() { return child_.wait_exit(); }
    bool wait_for(const std::function<bool()>& done) { return eventually(done); }
    std::string state() const { return read_runtime_status().state.get<std::string>(); }
    bool watching() const { return state() == "WATCHING"; }
    bool polling() { return polling_(watching()); }
    void post(const std::string& line) { scene_.post(line); }
    // The replies in the sent file, without their time stamps.
    std::vector<std::string> replies() const {
        std::vector<std::string> out;
        std::error_code ec;
        if (!fs::exists(scene_.sent_file(), ec)) return out;
        std::istringstream in(read_text(scene_.sent_file()));
        std::string line;
        while (std::getline(in, line)) out.push_back(line.substr(line.find('\t') + 1));
        return out;
    }
    std::vector<Json> status_records() const {
        std::vector<Json> out;
        for (const auto& r : read_audit().records) {
            if (r["event"] == "STATUS") out.push_back(r);
        }
        return out;
    }
    std::string child_log() const { return read_text(root_ / "child.log"); }
    std::string child_out() const {
        std::error_code ec;
        return fs::exists(root_ / "child.out", ec) ? read_text(root_ / "child.out") : std::string();
    }
    void stop() { atomic_write_text(data() / "watcher.stop", "stop\r\n"); }

    qv::testing::ProgramScene scene_;
    fs::path root_;
    MapEnv env_;
    std::unique_ptr<ScopedRecordsEnv> guard_;
    qv::testing::ProgramChild child_;
    qv::testing::PollingProbe polling_{scene_.status_file()};
};

TEST_F(ProgramTest, AQuoteInTheChatFileIsAnsweredInTheSentFile) {
    save(profile());
    start();
    ASSERT_TRUE(wait_for([&] { return polling(); })) << child_log();
    EXPECT_TRUE(fs::exists(data() / "watcher.pid"));

    post("B은행 박과장 (9:02:40) : 26-5 12+");

    ASSERT_EQ(wait_exit(), 0) << child_log();
    EXPECT_EQ(replies(), std::vector<std::string>{"26-5 12- ㅎㅈ"});
    const RuntimeStatus st = read_runtime_status();
    EXPECT_EQ(st.state, "SENT");
    EXPECT_EQ(st.last_quote, "26-5 12+");
    const auto records = status_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["detail"]["state"], "SENT");
    EXPECT_EQ(records[0]["detail"]["raw_line"], "B은행 박과장 (9:02:40) : 26-5 12+");
    EXPECT_EQ(records[0]["name"], "desk-e2e");
    EXPECT_FALSE(fs::exists(data() / "watcher.pid"));
    EXPECT_NE(read_text(data() / "log.logs").find("INFO SENT"), std::string::npos);
}

TEST_F(ProgramTest, ASkippedQuoteIsAuditedAndAStopFlagEndsALoopRun) {
    TraderProfile p = profile();
    p.sent_after = "loop";
    p.level_lo = "00";
    p.level_hi = "05";
    save(p);
    start();
    ASSERT_TRUE(wait_for([&] { return polling(); })) << child_log();

    post("B은행 박과장 (9:02:40) : 26-5 12+");
    ASSERT_TRUE(wait_for([&] { return status_records().size() == 1; })) << child_log();
    stop();

    ASSERT_EQ(wait_exit(), 0) << child_log();
    EXPECT_TRUE(replies().empty());
    const auto records = status_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["detail"]["state"], "WATCHING");
    EXPECT_EQ(records[0]["detail"]["last_action"].get<std::string>().substr(11),
              "Quote skipped: level 12 above high 05");
    EXPECT_EQ(state(), "STOPPED");
    EXPECT_FALSE(fs::exists(data() / "watcher.pid"));
    EXPECT_FALSE(fs::exists(data() / "watcher.stop"));
}

TEST_F(ProgramTest, AnExcelDecisionReadsTheWorkbookAndSends) {
    TraderProfile p = profile();
    p.decision = "excel";
    p.excel_workbook = "C:\\Desk\\pnl.xlsx";
    p.excel_sheet = "PnL";
    p.yield_input_cell = "B2";
    p.pnl_cell = "C2";
    p.threshold = 3000.0;
    p.threshold_op = ">=";
    p.message_template = "{instrument} {confirm_token} {pnl}";
    save(p);
    start();
    ASSERT_TRUE(wait_for([&] { return polling(); })) << child_log();

    post("B은행 박과장 (9:02:40) : 26-5 12+");

    ASSERT_EQ(wait_exit(), 0) << child_log();
    const auto sent = replies();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind("26-5 12- 3800.0", 0), 0u) << sent[0];  // 35000 - 10000 x 3.12
    const auto records = status_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["detail"]["decision"], "excel");
    EXPECT_NEAR(records[0]["detail"]["last_output"].get<double>(), 3800.0, 1e-6);
    EXPECT_GT(records[0]["detail"]["excel_ms"].get<double>(), 0.0);
}

// The controller's hard stop ends a watcher with SIGTERM: it still removes
// its pid file on the way out.
TEST_F(ProgramTest, SigtermRunsTheCleanUp) {
    TraderProfile p = profile();
    p.sent_after = "loop";
    save(p);
    start();
    ASSERT_TRUE(wait_for([&] { return polling(); })) << child_log();

    ASSERT_EQ(::kill(child_.pid(), SIGTERM), 0);

    EXPECT_EQ(wait_exit(), 128 + SIGTERM) << child_log();
    EXPECT_FALSE(fs::exists(data() / "watcher.pid"));
}

TEST_F(ProgramTest, TheCommandLineChoosesNoRoleWithoutAFlag) {
    const std::string help = "usage: quorvale [-h] [--run-profile] [--serve]\n";
    struct Case {
        std::vector<std::string> args;
        int rc;
        bool help_out;  // the help on standard output
        const char* err;
    };
    for (const Case& c : {Case{{}, 2, true, ""}, Case{{"--help"}, 0, true, ""},
                          Case{{"--bogus"}, 2, false, "quorvale: error: unrecognized arguments: --bogus"}}) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        std::error_code ec;
        fs::remove(root_ / "child.out", ec);
        fs::remove(root_ / "child.log", ec);
        start(c.args);
        EXPECT_EQ(wait_exit(), c.rc);
        EXPECT_EQ(child_out().rfind(help, 0) == 0, c.help_out) << child_out();
        if (*c.err) {
            EXPECT_NE(child_log().find(c.err), std::string::npos) << child_log();
        }
    }
    EXPECT_FALSE(fs::exists(data() / "runtime_status.json"));  // no role ran
}

// The scene stands in for the desktop on Linux; one that does not load
// fails the roles, never the help or a usage error.
TEST_F(ProgramTest, ASceneThatDoesNotLoadFailsOnlyTheRoles) {
    atomic_write_text(scene() / "scene.json", "{not json");
    const std::string help = "usage: quorvale [-h] [--run-profile] [--serve]\n";
    struct Case {
        std::vector<std::string> args;
        int rc;
        bool help_out;
    };
    for (const Case& c : {Case{{"--help"}, 0, true}, Case{{}, 2, true}, Case{{"--bogus"}, 2, false},
                          Case{{"--run-profile"}, 1, false}}) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        std::error_code ec;
        fs::remove(root_ / "child.out", ec);
        fs::remove(root_ / "child.log", ec);
        start(c.args);
        EXPECT_EQ(wait_exit(), c.rc) << child_log();
        EXPECT_EQ(child_out().rfind(help, 0) == 0, c.help_out) << child_out();
        if (c.rc == 1) {
            EXPECT_EQ(child_log().rfind("error: ", 0), 0u) << child_log();
        }
    }
    EXPECT_TRUE(fs::is_directory(root_ / "local" / "Quorvale" / "uia_wrappers")) << "the wrapper folder comes first";
}

}  // namespace
}  // namespace qv::app

#endif  // _WIN32
