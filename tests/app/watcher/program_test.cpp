// The real executable as a child process on a scene folder: a saved profile,
// a chat line appended to the scene's chat file, the reply found in its sent
// file, and the status, audit trail and process files the run leaves.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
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

extern char** environ;

namespace qv::app {
namespace {

namespace fs = std::filesystem;

const char* const SCENE = R"({
  "messenger": {"title": "[채권] Harnvik", "process": "DEzavMessenger.exe", "is_32bit": true,
                "class": "TChatRoomForm", "rect": [100, 80, 900, 780],
                "chat_pane": {"class": "TJvRichEdit", "rect": [110, 120, 890, 620]},
                "input": {"class": "TRichEdit", "rect": [110, 630, 890, 770]}},
  "target": {"title": "제목 없음 - 메모장", "process": "notepad.exe", "class": "Notepad",
             "rect": [950, 80, 1550, 680], "edit": {"class": "Edit", "rect": [958, 130, 1542, 672]}},
  "excel": {"visible": true, "calculation": "automatic", "recalc_seconds": 0.2,
            "workbooks": [{"full_name": "C:\\Desk\\pnl.xlsx", "name": "pnl.xlsx",
                           "sheets": [{"name": "PnL", "cells": {"B2": 3.5},
                                       "formulas": {"C2": {"of": "B2", "times": -10000, "plus": 35000}}}]}]}
})";

// Generous bounds for a real process on a busy machine.
constexpr double WAIT_SECONDS = 30.0;

class ProgramTest : public ::testing::Test {
protected:
    ProgramTest() {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("qv_program_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(scene());
        atomic_write_text(scene() / "scene.json", SCENE);
        atomic_write_text(scene() / "chat.txt", "A증권 김대리 (9:01:12) : 안녕하세요\n");
        vars_ = {{"LOCALAPPDATA", path_text(root_ / "local")},
                 {"HOME", path_text(root_ / "home")},
                 {"XDG_CONFIG_HOME", path_text(root_ / "config")},
                 {"QUORVALE_SCENE", path_text(scene())}};
        for (const auto& [k, v] : vars_) env_.set(k, v);
        guard_ = std::make_unique<ScopedRecordsEnv>(env_);
    }
    ~ProgramTest() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        guard_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path scene() const { return root_ / "scene"; }
    fs::path data() const { return root_ / "local" / "Quorvale"; }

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
        p.dezav_chat_title = "[채권] Harnvik";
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
        const std::string program = QV_PROGRAM;
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const auto& [k, v] : vars_) replaced = replaced || entry.rfind(k + "=", 0) == 0;
            if (!replaced) env_text.push_back(entry);
        }
        for (const auto& [k, v] : vars_) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> arg_text{program};
        arg_text.insert(arg_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : arg_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = path_text(root_ / "child.out");
        const std::string log = path_text(root_ / "child.log");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    // The child's exit code (128 + signal when a signal ended it), or -1
    // when it is still running after the wait.
    int wait_exit(double seconds = WAIT_SECONDS) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    bool wait_for(const std::function<bool()>& done, double seconds = WAIT_SECONDS) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }
    std::string state() const { return read_runtime_status().state.get<std::string>(); }
    bool watching() const { return state() == "WATCHING"; }
    // The watcher publishes WATCHING before it takes its first look at the
    // chat; a line posted in between counts as already on screen. The first
    // heartbeat (a new status file, so a new inode) shows that it polls.
    bool polling() {
        struct stat st;
        if (!watching() || ::stat((data() / "runtime_status.json").c_str(), &st) != 0) return false;
        if (first_watching_inode_ == 0) first_watching_inode_ = st.st_ino;
        return st.st_ino != first_watching_inode_;
    }
    void post(const std::string& line) { append_line(scene() / "chat.txt", line); }
    // The replies in the sent file, without their time stamps.
    std::vector<std::string> replies() const {
        std::vector<std::string> out;
        std::error_code ec;
        if (!fs::exists(scene() / "sent.txt", ec)) return out;
        std::istringstream in(read_text(scene() / "sent.txt"));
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

    fs::path root_;
    std::vector<std::pair<std::string, std::string>> vars_;
    MapEnv env_;
    std::unique_ptr<ScopedRecordsEnv> guard_;
    pid_t pid_ = -1;
    ino_t first_watching_inode_ = 0;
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

    ASSERT_EQ(::kill(pid_, SIGTERM), 0);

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

}  // namespace
}  // namespace qv::app

#endif  // _WIN32
