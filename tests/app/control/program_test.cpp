// The controller with the real program: `quorvale --run-profile` started as
// the console's child on a scene desktop, watching, and stopped through the
// stop flag.

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "program_fixture.h"

namespace qv::testing {
namespace {

using ProgramTest = SceneProgramTest;

TEST_F(ProgramTest, TheRealWatcherStartsWatchesAndStopsOnTheFlag) {
    app::TraderProfile p = good_profile();
    p.sent_after = "loop";
    store_profile(p);
    app::WatcherController controller(m.desktop, *children);

    auto started = controller.start_watcher_subprocess(QV_PROGRAM);
    ASSERT_TRUE(started.ok) << started.message;
    const long long pid = std::stoll(started.message.substr(std::string("started pid=").size()));
    ASSERT_TRUE(eventually([] { return app::read_runtime_status().state == "WATCHING"; }))
        << app::read_runtime_status().to_dict().dump();
    EXPECT_EQ(status().watcher_pid, pid);
    EXPECT_TRUE(std::filesystem::exists(data() / "watcher.pid"));
    EXPECT_EQ(controller.start_watcher_subprocess(QV_PROGRAM),
              (app::PreflightResult{false, "Watcher already running pid=" + std::to_string(pid)}));

    EXPECT_EQ(controller.stop_watcher(30.0), (app::PreflightResult{true, "stopped"}));
    EXPECT_FALSE(controller.pid_alive(pid));
    EXPECT_FALSE(std::filesystem::exists(data() / "watcher.pid")) << "the watcher cleaned up after itself";
    EXPECT_EQ(status().state, "STOPPED");

    std::vector<std::string> mine;
    for (const auto& r : audits())
        if (r.contains("watcher_pid")) mine.push_back(r["event_detail"].get<std::string>().substr(11));
    EXPECT_EQ(mine, (std::vector<std::string>{"Started", "Stopped"}));
}

// Killed from outside (SIGKILL, the task manager): the watcher writes no last
// status, and its parent says so within moments.
TEST_F(ProgramTest, AKilledWatcherIsNoLongerShownAsRunning) {
    app::TraderProfile p = good_profile();
    p.sent_after = "loop";
    store_profile(p);
    app::WatcherController controller(m.desktop, *children);
    controller.watch_children();

    auto started = controller.start_watcher_subprocess(QV_PROGRAM);
    ASSERT_TRUE(started.ok) << started.message;
    const long long pid = std::stoll(started.message.substr(std::string("started pid=").size()));
    ASSERT_TRUE(eventually([] { return app::read_runtime_status().state == "WATCHING"; }))
        << app::read_runtime_status().to_dict().dump();

    ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(eventually([] { return app::read_runtime_status().state == "ERROR"; }, 10.0))
        << app::read_runtime_status().to_dict().dump();
    EXPECT_EQ(status().last_error, "Watcher pid=" + std::to_string(pid) + " ended: killed by signal 9 (SIGKILL)");
    EXPECT_EQ(status().watcher_pid, nullptr);
    EXPECT_FALSE(controller.watcher_running());

    std::vector<std::string> mine;
    for (const auto& r : audits())
        if (r.contains("watcher_pid")) mine.push_back(r["event_detail"].get<std::string>().substr(11));
    EXPECT_EQ(mine, (std::vector<std::string>{"Started", "Watcher ended unexpectedly"}));

    // And a new start runs.
    ASSERT_TRUE(controller.start_watcher_subprocess(QV_PROGRAM).ok);
    EXPECT_TRUE(eventually([] { return app::read_runtime_status().state == "WATCHING"; }));
    EXPECT_TRUE(controller.stop_watcher(30.0).ok);
}

}  // namespace
}  // namespace qv::testing
