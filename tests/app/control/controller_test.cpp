// Start and stop of the watcher on a scripted process table: what each step
// publishes and audits, which recorded ids count as our running watcher, and
// how a stop escalates from the flag to terminate and kill.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/admin/policy_poller.h"
#include "app/records/defaults.h"
#include "base/json.h"
#include "control_fixture.h"

namespace qv::testing {
namespace {

using app::PreflightResult;
using app::RuntimeStatus;

class ControllerTest : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        add_windows(m);
    }

    app::WatcherController& controller() {
        if (!controller_) controller_ = std::make_unique<app::WatcherController>(m.desktop, children);
        return *controller_;
    }

    // The process id a case of the stale-record tables names, made in
    // table: 0 none, -1 a watcher that has ended, -2 another program (id
    // 3001), -3 a live watcher.
    static Json case_pid(platform::sim::SimChildProcess& table, int which) {
        switch (which) {
            case -1: {
                Json pid = table.add_watcher(3002);
                table.end(3002);
                return pid;
            }
            case -2: return table.add_process("/usr/bin/sleep", 3001);
            case -3: return table.add_watcher(3003);
            default: return nullptr;
        }
    }

    static RuntimeStatus recorded(const std::string& state, Json pid) {
        RuntimeStatus s;
        s.state = state;
        s.watcher_pid = pid;
        s.instrument = "26-5";
        s.looking_for = "BID";
        s.required_qty = 10;
        s.threshold = 1.5;
        s.last_quote = "26-5 55 bid";
        s.last_pnl = 2.25;
        s.profile_version = 7;
        return s;
    }

    std::filesystem::path flag() const { return data() / "watcher.stop"; }

    static std::vector<std::string> keys_of(const Json& record) {
        std::vector<std::string> keys;
        for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
        return keys;
    }

    SimMachine m;
    platform::sim::SimChildProcess children;
    std::unique_ptr<app::WatcherController> controller_;
};

// ---- start ------------------------------------------------------------------------------

TEST_F(ControllerTest, StartPublishesStartingTwiceAndAuditsStarted) {
    store_profile(good_profile());
    put_status(recorded("STOPPED", nullptr));
    std::filesystem::create_directories(flag().parent_path());
    std::ofstream(flag()) << "stop\r\n";

    std::vector<RuntimeStatus> during_check;
    bool flag_during_check = true;
    m.clock.on_sleep([&] {
        during_check.push_back(status());
        flag_during_check = std::filesystem::exists(flag());
    });

    auto result = controller().start_watcher_subprocess();

    ASSERT_EQ(children.spawned().size(), 1u);
    const std::uint32_t pid = 4100;
    EXPECT_EQ(result, (PreflightResult{true, "started pid=4100"}));
    const auto spec = children.spawned()[0];
    EXPECT_EQ(spec.executable, "/opt/quorvale/quorvale");
    EXPECT_EQ(spec.arguments, std::vector<std::string>{"--run-profile"});
    EXPECT_EQ(spec.working_dir, "/opt/quorvale");
    EXPECT_FALSE(flag_during_check) << "the old stop flag goes before the spawn";

    ASSERT_EQ(during_check.size(), 1u);
    EXPECT_DOUBLE_EQ(m.clock.slept(), app::START_CHECK_SECONDS);
    const RuntimeStatus& first = during_check[0];
    EXPECT_EQ(first.state, "STARTING");
    EXPECT_EQ(first.watcher_pid, nullptr);
    EXPECT_EQ(first.last_action, nullptr);
    EXPECT_EQ(first.instrument, "26-5");
    EXPECT_EQ(first.required_qty, 10);
    EXPECT_EQ(first.threshold, 1.5);
    EXPECT_EQ(first.last_quote, "26-5 55 bid") << "the previous quote carries over";
    EXPECT_EQ(first.last_pnl, 2.25);

    RuntimeStatus now = status();
    EXPECT_EQ(now.state, "STARTING");
    EXPECT_EQ(now.watcher_pid, pid);
    EXPECT_EQ(now.last_quote, "26-5 55 bid");
    EXPECT_EQ(now.engine_version, app::ENGINE_VERSION);

    auto records = audits();
    ASSERT_EQ(records.size(), 1u);
    const Json& r = records[0];
    EXPECT_EQ(r["event"], "STATUS");
    EXPECT_EQ(r["event_detail"], app::format_last_action("Started", m.clock));
    EXPECT_EQ(r["detail"]["state"], "STARTING");
    EXPECT_EQ(r["detail"]["last_action"], r["event_detail"]);
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"event_id", "timestamp", "event", "event_detail", "detail", "name",
                                                    "device_id", "engine_version", "watcher_pid"}));
    EXPECT_EQ(r["name"], "desk-a");
    EXPECT_EQ(r["watcher_pid"], pid);
    EXPECT_TRUE(children.process(pid)->in_job);
}

TEST_F(ControllerTest, OneJobServesEveryStart) {
    store_profile(good_profile());
    ASSERT_TRUE(controller().start_watcher_subprocess().ok);
    ASSERT_TRUE(controller().stop_watcher(0.0).ok);
    ASSERT_TRUE(controller().start_watcher_subprocess().ok);
    EXPECT_EQ(children.jobs_created(), 1);
    EXPECT_EQ(children.calls("assign_to_job"), 2);
}

TEST_F(ControllerTest, StartWithoutTheJobStillSucceedsAndSaysSo) {
    store_profile(good_profile());
    struct Case {
        const char* name;
        void (*fault)(platform::sim::SimChildProcess&);
    };
    for (const Case& c : {Case{"job creation fails", [](platform::sim::SimChildProcess& s) { s.job_create_fails = true; }},
                          Case{"no job on this system", [](platform::sim::SimChildProcess& s) { s.job_unavailable = true; }},
                          Case{"assignment fails", [](platform::sim::SimChildProcess& s) { s.job_assign_fails = true; }}}) {
        SCOPED_TRACE(c.name);
        platform::sim::SimChildProcess table;
        c.fault(table);
        app::WatcherController ctl(m.desktop, table);
        put_status(RuntimeStatus{});
        auto result = ctl.start_watcher_subprocess();
        EXPECT_EQ(result, (PreflightResult{true, "started pid=4100 \xC2\xB7 console-close kill unavailable"}));
        EXPECT_EQ(status().watcher_pid, 4100);
    }
}

TEST_F(ControllerTest, ChildThatDiesDuringStartUpFailsTheStart) {
    store_profile(good_profile());
    children.children_exit_at_once = true;
    auto result = controller().start_watcher_subprocess("/opt/other/runner");
    EXPECT_EQ(result, (PreflightResult{false, "Watcher failed to start"}));
    EXPECT_EQ(children.spawned()[0].executable, "/opt/other/runner");

    RuntimeStatus now = status();
    EXPECT_EQ(now.state, "ERROR");
    EXPECT_EQ(now.watcher_pid, 4100);
    EXPECT_EQ(now.last_action, app::format_last_action("watcher exited during startup", m.clock));
    EXPECT_EQ(now.instrument, "26-5");

    auto records = audits();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["event_detail"], now.last_action);
    EXPECT_EQ(records[0]["detail"]["state"], "ERROR");
    EXPECT_EQ(records[0]["watcher_pid"], 4100);
    EXPECT_EQ(children.calls("assign_to_job"), 0);
}

TEST_F(ControllerTest, MissingProfileIsRecordedWithAnEmptyName) {
    auto result = controller().start_watcher_subprocess();
    const std::string message = "Profile not found: " + (data() / "profile.json").string();
    EXPECT_EQ(result, (PreflightResult{false, message}));
    RuntimeStatus now = status();
    EXPECT_EQ(now.state, "ERROR");
    EXPECT_EQ(now.last_action, app::format_last_action(message, m.clock));
    EXPECT_EQ(now.instrument, "");
    auto records = audits();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["name"], "");
    EXPECT_FALSE(records[0].contains("watcher_pid"));
    EXPECT_TRUE(children.spawned().empty());
}

TEST_F(ControllerTest, FailedPreflightIsRecordedAndReturnedUnchanged) {
    store_profile(good_profile(), /*signed_=*/false);
    auto result = controller().start_watcher_subprocess();
    EXPECT_EQ(result, (PreflightResult{false, "Profile signature required"}));
    RuntimeStatus now = status();
    EXPECT_EQ(now.state, "ERROR");
    EXPECT_EQ(now.last_action, app::format_last_action("Profile signature required", m.clock));
    EXPECT_EQ(now.instrument, "26-5");
    EXPECT_EQ(now.watcher_pid, nullptr);
    EXPECT_EQ(now.last_quote, nullptr);
    auto records = audits();
    ASSERT_EQ(records.size(), 2u) << "the preflight's own record, then the start's";
    EXPECT_EQ(records[1]["name"], "desk-a");
    EXPECT_EQ(records[1]["detail"]["target"], "26-5");
    EXPECT_TRUE(children.spawned().empty());
}

TEST_F(ControllerTest, SpawnFailurePropagatesAndLeavesStartingWithoutAnId) {
    store_profile(good_profile());
    children.missing_executable = true;
    EXPECT_THROW(controller().start_watcher_subprocess(), FileNotFoundError);
    RuntimeStatus now = status();
    EXPECT_EQ(now.state, "STARTING");
    EXPECT_EQ(now.watcher_pid, nullptr);
}

TEST_F(ControllerTest, WhichRecordedStatesBlockAStart) {
    store_profile(good_profile());
    struct Case {
        const char* state;
        bool blocks;
    };
    for (const Case& c : {Case{"WATCHING", true}, Case{"STOPPING", true}, Case{"STARTING", true}, Case{"", true},
                          Case{"SENT", true}, Case{"DONE", false}, Case{"ERROR", false}, Case{"STOPPED", false}}) {
        SCOPED_TRACE(c.state);
        platform::sim::SimChildProcess table;
        // A watcher left by an earlier console: not our child, but this program in the watcher role.
        auto pid = table.add_watcher(3000);
        app::WatcherController ctl(m.desktop, table);
        put_status(recorded(c.state, pid));
        const std::string before = slurp(data() / "runtime_status.json");
        auto result = ctl.start_watcher_subprocess();
        if (c.blocks) {
            EXPECT_EQ(result, (PreflightResult{false, "Watcher already running pid=3000"}));
            EXPECT_EQ(slurp(data() / "runtime_status.json"), before) << "nothing is written";
            EXPECT_TRUE(table.spawned().empty());
        } else {
            EXPECT_TRUE(result.ok) << result.message;
            EXPECT_EQ(table.spawned().size(), 1u);
        }
    }
}

TEST_F(ControllerTest, StaleRecordsAreClearedWithTheirText) {
    // A profile file that is not JSON: the start stops with an error right after clearing.
    std::filesystem::create_directories(data());
    std::ofstream(data() / "profile.json") << "{not json";
    struct Case {
        const char* name;
        std::string state;
        int pid;  // 0: none; -1: a process that has ended; -2: another program
        std::string action;
    };
    for (const Case& c : {Case{"starting without id", "STARTING", 0, "Stale STARTING cleared"},
                          Case{"starting, ended", "STARTING", -1, "Stale STARTING cleared"},
                          Case{"stopped naming its exited watcher", "STOPPED", -1, "Stale Pid Cleared"},
                          Case{"watching, id now held by another program", "WATCHING", -2,
                               "Stale Pid Cleared (pid=3001 is not a watcher process)"},
                          Case{"idle state, id of another program", "DONE", -2,
                               "Stale Pid Cleared (pid=3001 is not a watcher process)"}}) {
        SCOPED_TRACE(c.name);
        platform::sim::SimChildProcess table;
        const Json pid = case_pid(table, c.pid);
        put_status(recorded(c.state, pid));
        app::WatcherController ctl(m.desktop, table);
        // The profile's parse error is not a profile error: it reaches the caller unchanged.
        try {
            ctl.start_watcher_subprocess();
            ADD_FAILURE() << "the profile that is not JSON should fail the start";
        } catch (const JsonError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)");
        }
        RuntimeStatus now = status();
        EXPECT_EQ(now.state, "STOPPED");
        EXPECT_EQ(now.last_action, app::format_last_action(c.action, m.clock));
        EXPECT_EQ(now.watcher_pid, nullptr);
        EXPECT_EQ(now.instrument, "");
        EXPECT_EQ(now.last_quote, nullptr);
        EXPECT_EQ(now.threshold, nullptr);
        EXPECT_TRUE(table.running(3001) || c.pid != -2) << "the other program is left alone";
        EXPECT_EQ(table.calls("terminate") + table.calls("kill"), 0);
    }
}

TEST_F(ControllerTest, IdleStatusWithItsLiveWatcherWritesNoClearingRecord) {
    store_profile(good_profile());
    auto pid = children.add_watcher(3000);
    put_status(recorded("DONE", pid));
    std::vector<std::string> states;
    m.clock.on_sleep([&] { states.push_back(status().state.get<std::string>()); });
    ASSERT_TRUE(controller().start_watcher_subprocess().ok);
    EXPECT_EQ(states, std::vector<std::string>{"STARTING"});
}

// ---- one rule for "a watcher is running" -------------------------------------------------

// A loop-mode watcher goes on watching after a send: its SENT status blocks
// a start, and the policy poller, asking the controller, pulls no profile
// under it. Once that watcher is gone, SENT is idle again for both.
TEST_F(ControllerTest, ASentStatusOfALiveWatcherCountsAsRunningForStartAndPull) {
    store_profile(good_profile());
    env_.set("QUORVALE_ADMIN_URL", "https://127.0.0.1:9");  // nothing listens: an attempted pull fails
    app::set_poller_hooks({[] {}, &m.clock, [this](const RuntimeStatus& s) { return controller().watcher_running(s); }});
    struct Case {
        const char* name;
        bool watcher_alive;
    };
    for (const Case& c : {Case{"live watcher", true}, Case{"watcher gone", false}}) {
        SCOPED_TRACE(c.name);
        app::reset_policy_state();
        platform::sim::SimChildProcess table;
        table.add_watcher(3000);
        if (!c.watcher_alive) table.end(3000);
        controller_ = std::make_unique<app::WatcherController>(m.desktop, table);
        put_status(recorded("SENT", 3000));

        EXPECT_EQ(controller().watcher_running(), c.watcher_alive);
        app::try_pull_approved_profile();
        EXPECT_EQ(app::get_last_profile_sync().empty(), c.watcher_alive) << app::get_last_profile_sync().dump();
        EXPECT_EQ(controller().start_watcher_subprocess().ok, !c.watcher_alive);
        controller_.reset();
    }
    app::set_poller_hooks({});
}

// ---- liveness ---------------------------------------------------------------------------

TEST_F(ControllerTest, OnlyIdentifiedWatchersAreAlive) {
    auto ours = children.add_watcher(3000);
    auto other = children.add_process("/usr/bin/vim", 3001);
    auto gone = children.add_watcher(3002);
    children.end(gone);
    auto console = children.add_process(children.own_exe, 3003, {"--serve"});
    auto unreadable = children.add_watcher(3004);
    children.set_arguments_unreadable(unreadable);
    auto bare = children.add_process(children.own_exe, 3005);
    // This process, even where its command line would pass for a watcher's.
    children.add_process(children.own_exe, children.own_process_id, {"--run-profile"});
    struct Case {
        Json pid;
        bool alive;
    };
    for (const Case& c : {Case{ours, true}, Case{other, false}, Case{gone, false}, Case{console, false},
                          Case{unreadable, false}, Case{bare, false}, Case{children.own_process_id, false},
                          Case{nullptr, false}, Case{0, false}, Case{-3000, false}, Case{"3000", false},
                          Case{3000.5, false}, Case{true, false}, Case{99999, false}}) {
        SCOPED_TRACE(c.pid.dump());
        EXPECT_EQ(controller().pid_alive(c.pid), c.alive);
    }
}

// Windows reuses ids quickly: a watcher-shaped process made after the
// record that names the id is not the watcher the record means. The record
// is stamped to the second, in local time with its offset.
TEST_F(ControllerTest, AProcessMadeAfterItsRecordIsNotTheRecordedWatcher) {
    struct Case {
        const char* name;
        std::optional<double> created;
        Json named_at;
        bool alive;
    };
    const double named = 1700000000.0;  // 2023-11-14T22:13:20Z
    for (const Case& c : {Case{"made before", named - 60, "2023-11-14T22:13:20+00:00", true},
                          Case{"made in the record's second", named + 0.7, "2023-11-14T22:13:20+00:00", true},
                          Case{"made a second later", named + 1.0, "2023-11-14T22:13:20+00:00", false},
                          Case{"same instant, east of UTC", named + 1.0, "2023-11-15T07:13:21+09:00", true},
                          Case{"same instant, west of UTC", named + 1.0, "2023-11-14T17:43:21-04:30", true},
                          Case{"later, east of UTC", named + 1.0, "2023-11-15T07:13:20+09:00", false},
                          Case{"creation time unknown", std::nullopt, "2023-11-14T22:13:20+00:00", true},
                          Case{"record without a stamp", named + 3600, nullptr, true},
                          Case{"stamp that is not a time", named + 3600, "yesterday", true}}) {
        SCOPED_TRACE(c.name);
        platform::sim::SimChildProcess table;
        auto pid = table.add_watcher(3000, c.created);
        app::WatcherController ctl(m.desktop, table);
        EXPECT_EQ(ctl.pid_alive(pid, c.named_at), c.alive);
    }
}

// A console whose id an earlier watcher's record still names (every exit
// leaves its id in the status) neither refuses a start for it nor stops itself.
TEST_F(ControllerTest, TheConsoleNeverTakesItselfForTheWatcher) {
    store_profile(good_profile());
    const std::uint32_t self = children.add_process(children.own_exe, children.own_process_id, {"--serve"});
    for (const char* state : {"WATCHING", "SENT", "STOPPING"}) {
        SCOPED_TRACE(state);
        put_status(recorded(state, self));
        auto result = controller().start_watcher_subprocess();
        EXPECT_TRUE(result.ok) << result.message;
        ASSERT_TRUE(controller().stop_watcher(0.0).ok);
    }
    const int sleeps = m.clock.sleeps();
    for (const char* state : {"WATCHING", "STOPPED"}) {
        SCOPED_TRACE(state);
        put_status(recorded(state, self));
        EXPECT_EQ(controller().stop_watcher(1.0), (PreflightResult{true, "stopped"}));
    }
    EXPECT_EQ(m.clock.sleeps(), sleeps) << "the console's own id is not waited for";
    EXPECT_TRUE(children.running(self));
    EXPECT_EQ(children.calls("terminate") + children.calls("kill"), 3) << "only the three children started here";
    for (const auto& spec : children.spawned()) EXPECT_EQ(spec.arguments, std::vector<std::string>{"--run-profile"});
}

// ---- a watcher that ends without saying so ------------------------------------------------

// The console is the watcher's parent: a child that ends (killed, crashed)
// while the status still says it runs gets a status that says it ended, with
// how it ended, and an audit record. A watcher that said so itself, a
// one-shot watcher after its send, and a status of another watcher are left.
TEST_F(ControllerTest, AChildThatEndsWhileTheStatusSaysItRunsIsRecordedAsEnded) {
    using platform::ChildExit;
    struct Case {
        const char* name;
        std::string state;  // what the watcher last published
        std::optional<ChildExit> how;
        bool names_it;  // the status names this child
        std::string error;  // empty: nothing is written
    };
    const std::vector<Case> cases = {
        {"killed while watching", "WATCHING", ChildExit{true, 9}, true, "killed by signal 9 (SIGKILL)"},
        {"crashed while calculating", "CALCULATING", ChildExit{true, 11}, true, "killed by signal 11 (SIGSEGV)"},
        {"exit code while starting", "STARTING", ChildExit{false, 3}, true, "exit code 3"},
        {"Windows status code", "WATCHING", ChildExit{false, 0xC0000005LL}, true,
         "exit code 3221225477 (0xC0000005)"},
        {"exit not told", "STOPPING", std::nullopt, true, "its exit is not known"},
        {"loop watcher killed after a send", "SENT", ChildExit{true, 9}, true, "killed by signal 9 (SIGKILL)"},
        {"one-shot watcher done after its send", "SENT", ChildExit{false, 0}, true, ""},
        {"watcher that said it stopped", "STOPPED", ChildExit{false, 0}, true, ""},
        {"watcher that said its error", "ERROR", ChildExit{false, 1}, true, ""},
        {"status of another watcher", "WATCHING", ChildExit{true, 9}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(data() / "audit.jsonl");
        store_profile(good_profile());
        platform::sim::SimChildProcess table;
        app::WatcherController ctl(m.desktop, table);
        ASSERT_TRUE(ctl.start_watcher_subprocess().ok);
        const std::uint32_t pid = 4100;
        // What the watcher published before it ended.
        RuntimeStatus published = recorded(c.state, c.names_it ? Json(pid) : Json(3999));
        put_status(published);
        published = status();

        ctl.note_ended_watchers();  // it still runs: nothing to tell
        EXPECT_EQ(status(), published);
        table.end(pid, c.how);
        ctl.note_ended_watchers();

        RuntimeStatus now = status();
        std::vector<Json> ended;
        for (const Json& r : audits())
            if (r["event_detail"] != app::format_last_action("Started", m.clock)) ended.push_back(r);
        if (c.error.empty()) {
            EXPECT_EQ(now, published);
            EXPECT_TRUE(ended.empty());
            continue;
        }
        EXPECT_EQ(now.state, "ERROR");
        EXPECT_EQ(now.watcher_pid, nullptr);
        EXPECT_EQ(now.last_error, "Watcher pid=4100 ended: " + c.error);
        EXPECT_EQ(now.last_action, app::format_last_action("Watcher ended unexpectedly", m.clock));
        EXPECT_EQ(now.instrument, "26-5");
        EXPECT_EQ(now.last_quote, "26-5 55 bid");
        EXPECT_EQ(now.profile_version, 7);
        EXPECT_EQ(now.engine_version, app::ENGINE_VERSION);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0]["event"], "STATUS");
        EXPECT_EQ(ended[0]["event_detail"], now.last_action);
        EXPECT_EQ(ended[0]["detail"]["state"], "ERROR");
        EXPECT_EQ(ended[0]["name"], "desk-a");
        EXPECT_EQ(ended[0]["watcher_pid"], pid);

        // Told once; the status read through the route agrees.
        ctl.note_ended_watchers();
        EXPECT_FALSE(ctl.clear_ended_watcher(status()));
        EXPECT_EQ(audits().size(), 2u);
    }
}

// The console's own watch: a thread that notices the end at once, without
// a start, a stop or a status read.
TEST_F(ControllerTest, TheChildWatchNoticesTheEndByItself) {
    store_profile(good_profile());
    controller().watch_children(0.01);
    ASSERT_TRUE(controller().start_watcher_subprocess().ok);
    put_status(recorded("WATCHING", 4100));
    children.end(4100, platform::ChildExit{true, 9});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (status().state != "ERROR" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(status().last_error, "Watcher pid=4100 ended: killed by signal 9 (SIGKILL)");
}

// A status that names a process that is not our running watcher (a console
// started after its predecessor and that one's watcher were killed, or an id
// another program holds now) no longer says a watcher runs once it is read:
// it becomes the stale pid record. Idle states and live watchers are left.
TEST_F(ControllerTest, AStatusNamingAnEndedWatcherIsClearedWhenRead) {
    struct Case {
        const char* name;
        std::string state;
        int pid;  // -1: a watcher that has ended; -2: another program; -3: a live watcher
        std::string action;  // empty: nothing is written
    };
    for (const Case& c : {Case{"watching, watcher gone", "WATCHING", -1, "Stale Pid Cleared"},
                          Case{"stopping, watcher gone", "STOPPING", -1, "Stale Pid Cleared"},
                          Case{"starting, watcher gone", "STARTING", -1, "Stale STARTING cleared"},
                          Case{"watching, id held by another program", "WATCHING", -2,
                               "Stale Pid Cleared (pid=3001 is not a watcher process)"},
                          Case{"watching, watcher alive", "WATCHING", -3, ""},
                          Case{"idle, watcher gone", "DONE", -1, ""},
                          Case{"sent, watcher gone", "SENT", -1, ""},
                          Case{"watching without an id", "WATCHING", 0, ""}}) {
        SCOPED_TRACE(c.name);
        platform::sim::SimChildProcess table;
        const Json pid = case_pid(table, c.pid);
        put_status(recorded(c.state, pid));
        const RuntimeStatus before = status();
        app::WatcherController ctl(m.desktop, table);
        EXPECT_EQ(ctl.names_ended_watcher(before), !c.action.empty());
        EXPECT_EQ(ctl.clear_ended_watcher(before), !c.action.empty());
        RuntimeStatus now = status();
        if (c.action.empty()) {
            EXPECT_EQ(now, before);
            continue;
        }
        EXPECT_EQ(now.state, "STOPPED");
        EXPECT_EQ(now.watcher_pid, nullptr);
        EXPECT_EQ(now.last_action, app::format_last_action(c.action, m.clock));
        EXPECT_FALSE(ctl.clear_ended_watcher(now));
        EXPECT_EQ(table.calls("terminate") + table.calls("kill"), 0);
    }
}

// The status route asks on every poll: once a process that is not our child
// has been identified as the watcher, a poll looks only at its executable.
TEST_F(ControllerTest, ThePollsLivenessCheckIsOneLookOnceTheWatcherIsKnown) {
    auto pid = children.add_watcher(3000);
    put_status(recorded("WATCHING", pid));
    const RuntimeStatus watching = status();
    EXPECT_FALSE(controller().clear_ended_watcher(watching));
    const auto before = children.journal().size();
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(controller().clear_ended_watcher(watching));
    const std::vector<std::string> journal = children.journal();
    std::vector<std::string> asked(journal.begin() + static_cast<long>(before), journal.end());
    std::vector<std::string> per_poll;
    for (int i = 0; i < 5; ++i) per_poll.insert(per_poll.end(), {"child_state", "process_executable"});
    EXPECT_EQ(asked, per_poll);
    // The same id held by another program afterwards is seen at once.
    children.end(pid);
    children.add_process("/usr/bin/vim", 3000);
    EXPECT_TRUE(controller().clear_ended_watcher(watching));
    EXPECT_EQ(status().state, "STOPPED");
}

// ---- stop -------------------------------------------------------------------------------

TEST_F(ControllerTest, StopAsksThroughTheFlagAndWaitsForAnOrderlyExit) {
    store_profile(good_profile());
    ASSERT_TRUE(controller().start_watcher_subprocess().ok);
    const std::uint32_t pid = 4100;
    // The watcher obeys the flag at its next poll, about half a second later.
    double asked_at = -1;
    m.clock.on_sleep([&] {
        if (asked_at < 0 && std::filesystem::exists(flag())) asked_at = m.clock.monotonic();
        if (asked_at >= 0 && m.clock.monotonic() - asked_at >= 0.5) children.end(pid);
    });
    const double before = m.clock.slept();

    auto result = controller().stop_watcher(5.0);

    EXPECT_EQ(result, (PreflightResult{true, "stopped"}));
    EXPECT_EQ(slurp(flag()), "stop\r\n");
    EXPECT_EQ(children.calls("terminate"), 0);
    EXPECT_EQ(children.calls("kill"), 0);
    EXPECT_LT(m.clock.slept() - before, 1.5);

    RuntimeStatus now = status();
    EXPECT_EQ(now.state, "STOPPED");
    EXPECT_EQ(now.watcher_pid, nullptr);
    EXPECT_EQ(now.last_action, app::format_last_action("Stopped", m.clock));
    EXPECT_EQ(now.instrument, "26-5");

    auto records = audits();
    ASSERT_EQ(records.size(), 2u);
    const Json& r = records[1];
    EXPECT_EQ(r["event_detail"], now.last_action);
    EXPECT_EQ(r["detail"]["state"], "STOPPED");
    EXPECT_EQ(r["name"], "desk-a");
    EXPECT_EQ(r["watcher_pid"], pid);
}

// A stop that comes while a start waits out its check: it finds no id yet,
// and a flag written then is an old one to the new watcher, which removes it
// as it starts. The stop waits for the start and stops the new watcher.
TEST_F(ControllerTest, AStopDuringTheStartCheckStopsTheNewWatcher) {
    store_profile(good_profile());
    // The new watcher obeys a stop flag that appears after its start-up.
    std::atomic<bool> started_up{false};
    children.children_end_when = [&] { return started_up.load() && std::filesystem::exists(flag()); };
    // The stop's progress: waiting for the start, or (had it not waited)
    // returned.
    std::mutex mutex;
    std::condition_variable changed;
    bool stop_waits = false;
    bool stop_returned = false;
    controller().on_stop_waits_for_start([&] {
        std::lock_guard<std::mutex> lock(mutex);
        stop_waits = true;
        changed.notify_all();
    });
    std::atomic<bool> asked{false};
    std::future<PreflightResult> stopped;
    m.clock.on_sleep([&] {
        if (asked.exchange(true)) return;
        stopped = std::async(std::launch::async, [&] {
            PreflightResult result = controller().stop_watcher(5.0);
            std::lock_guard<std::mutex> lock(mutex);
            stop_returned = true;
            changed.notify_all();
            return result;
        });
        // The stop runs as far as it can before the start goes on.
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return stop_waits || stop_returned; });
        }
        // The new watcher's start-up: a flag that is there now is removed.
        std::error_code ec;
        std::filesystem::remove(flag(), ec);
        started_up = true;
    });

    auto started = controller().start_watcher_subprocess();

    ASSERT_EQ(started, (PreflightResult{true, "started pid=4100"}));
    ASSERT_TRUE(stopped.valid());
    EXPECT_EQ(stopped.get(), (PreflightResult{true, "stopped"}));
    EXPECT_FALSE(children.running(4100)) << "the watcher runs on after the stop was answered";
    EXPECT_EQ(status().state, "STOPPED");
    EXPECT_EQ(audits().back()["watcher_pid"], 4100);
}

TEST_F(ControllerTest, StopPublishesStoppingWithTheRecordedId) {
    auto pid = children.add_watcher(3000);
    put_status(recorded("WATCHING", pid));
    std::optional<RuntimeStatus> first;
    m.clock.on_sleep([&] {
        if (!first) first = status();
        children.end(pid);
    });
    ASSERT_TRUE(controller().stop_watcher(1.0).ok);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->state, "STOPPING");
    EXPECT_EQ(first->watcher_pid, 3000);
    EXPECT_EQ(first->last_action, app::format_last_action("Stop Requested", m.clock));
    EXPECT_EQ(first->last_quote, "26-5 55 bid");
    EXPECT_EQ(first->profile_version, 7);
}

TEST_F(ControllerTest, StopEscalatesFromTerminateToKill) {
    struct Case {
        const char* name;
        bool ignores_terminate;
        double soft_wait;
        int kills;
    };
    for (const Case& c : {Case{"terminated after the soft wait", false, 1.0, 0},
                          Case{"survives terminate and is killed", true, 1.0, 1},
                          Case{"soft wait 0 terminates at once", false, 0.0, 0}}) {
        SCOPED_TRACE(c.name);
        platform::sim::SimChildProcess table;
        auto pid = table.add_watcher(3000);
        if (c.ignores_terminate) {
            // Only its own children can be told to ignore it; emulate through a child.
            table.children_ignore_terminate = true;
        }
        app::WatcherController ctl(m.desktop, table);
        Json recorded_pid = pid;
        if (c.ignores_terminate) {
            store_profile(good_profile());
            put_status(RuntimeStatus{});
            ASSERT_TRUE(ctl.start_watcher_subprocess().ok);
            recorded_pid = status().watcher_pid;
        } else {
            put_status(recorded("WATCHING", pid));
        }
        const double before = m.clock.slept();
        EXPECT_EQ(ctl.stop_watcher(c.soft_wait), (PreflightResult{true, "stopped"}));
        const double waited = m.clock.slept() - before;
        EXPECT_GE(waited + 1e-9, c.soft_wait);
        EXPECT_LE(waited, c.soft_wait + app::STOP_POLL_SECONDS + 1e-9);
        EXPECT_EQ(table.calls("terminate"), 1);
        EXPECT_EQ(table.calls("wait_exit"), 1 + c.kills);  // a kill is waited for too
        EXPECT_EQ(table.calls("kill"), c.kills);
        EXPECT_FALSE(table.running(static_cast<std::uint32_t>(recorded_pid.get<long long>())));
        EXPECT_EQ(status().state, "STOPPED");
    }
}

TEST_F(ControllerTest, FailedTerminationLeavesStoppingAndNoAudit) {
    auto pid = children.add_watcher(3000);
    put_status(recorded("WATCHING", pid));
    children.terminate_error = "TerminateProcess failed: Access is denied.";
    auto result = controller().stop_watcher(0.0);
    EXPECT_EQ(result,
              (PreflightResult{false, "Failed to terminate pid=3000: TerminateProcess failed: Access is denied."}));
    EXPECT_EQ(status().state, "STOPPING");
    EXPECT_EQ(status().watcher_pid, 3000);
    EXPECT_TRUE(audits().empty());
    EXPECT_TRUE(std::filesystem::exists(flag()));
}

TEST_F(ControllerTest, ProcessOfAnotherProgramIsNeverTerminated) {
    auto pid = children.add_process("/usr/bin/sleep", 3001);
    put_status(recorded("WATCHING", pid));
    EXPECT_EQ(controller().stop_watcher(2.0), (PreflightResult{true, "stopped"}));
    EXPECT_EQ(children.calls("terminate") + children.calls("kill"), 0);
    EXPECT_TRUE(children.running(pid));
    EXPECT_EQ(m.clock.sleeps(), 0) << "an id that is not our watcher is not waited for";
}

TEST_F(ControllerTest, StopAuditRules) {
    struct Case {
        const char* name;
        std::string state;
        bool audit;
        bool profile;
        std::size_t records;
    };
    for (const Case& c : {Case{"nothing recorded", "WATCHING", true, true, 1},
                          Case{"already stopped", "STOPPED", true, true, 0},
                          Case{"audit off", "WATCHING", false, true, 0},
                          Case{"no profile: empty name", "ERROR", true, false, 1}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(data() / "audit.jsonl");
        std::filesystem::remove(data() / "profile.json");
        if (c.profile) store_profile(good_profile());
        put_status(recorded(c.state, nullptr));
        EXPECT_EQ(controller().stop_watcher(std::nullopt, c.audit), (PreflightResult{true, "stopped"}));
        EXPECT_EQ(status().state, "STOPPED");
        EXPECT_EQ(slurp(flag()), "stop\r\n");
        auto records = audits();
        ASSERT_EQ(records.size(), c.records);
        if (!records.empty()) {
            EXPECT_EQ(records[0]["name"], c.profile ? "desk-a" : "");
            EXPECT_EQ(records[0]["watcher_pid"], nullptr);
        }
        EXPECT_EQ(m.clock.sleeps(), 0) << "no id, no wait";
    }
}

TEST_F(ControllerTest, OpenWorkbooksAreListedAndFailuresGiveAnEmptyList) {
    add_workbook(m);
    Json list = controller().list_open_workbooks();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["full_name"], "C:\\Books\\a.xlsx");
    EXPECT_EQ(list[0]["sheets"], Json::array({"Sheet1"}));

    m.excel.table_error = platform::sim::excel_errors::server_unavailable();
    m.excel.set_active(nullptr);
    EXPECT_EQ(controller().list_open_workbooks(), Json::array());
}

}  // namespace
}  // namespace qv::testing
