// The controller with the real program: `quorvale --run-profile` started as
// the console's child on a scene desktop, watching, and stopped through the
// stop flag.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "control_fixture.h"

namespace qv::testing {
namespace {

const char* const SCENE = R"({
  "messenger": {"title": "[채권] Harnvik", "process": "DEzavMessenger.exe", "is_32bit": true,
                "class": "TChatRoomForm", "rect": [100, 80, 900, 780],
                "chat_pane": {"class": "TJvRichEdit", "rect": [110, 120, 890, 620]},
                "input": {"class": "TRichEdit", "rect": [110, 630, 890, 770]}},
  "target": {"title": "제목 없음 - 메모장", "process": "notepad.exe", "class": "Notepad",
             "rect": [950, 80, 1550, 680], "edit": {"class": "Edit", "rect": [958, 130, 1542, 672]}}
})";

bool eventually(const std::function<bool()>& pred, double seconds = 30.0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

class ProgramTest : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        std::filesystem::create_directories(tmp("scene"));
        atomic_write_text(tmp("scene") / "scene.json", SCENE);
        atomic_write_text(tmp("scene") / "chat.txt", "A증권 김대리 (9:01:12) : 안녕하세요\n");
        // What the child reads: its environment is this process's.
        for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
                 {"LOCALAPPDATA", path_text(root_ / "local")},
                 {"HOME", path_text(root_ / "home")},
                 {"XDG_CONFIG_HOME", path_text(root_ / "config")},
                 {"QUORVALE_SCENE", path_text(tmp("scene"))}}) {
            ::setenv(k.c_str(), v.c_str(), 1);
        }
        add_windows(m);
        children = platform::make_system_child_process_api();
    }
    void TearDown() override {
        children.reset();
        for (const char* k : {"LOCALAPPDATA", "HOME", "XDG_CONFIG_HOME", "QUORVALE_SCENE"}) ::unsetenv(k);
        ControlTest::TearDown();
    }

    SimMachine m;
    std::unique_ptr<platform::ChildProcessApi> children;
};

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

}  // namespace
}  // namespace qv::testing
