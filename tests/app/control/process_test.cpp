// Start and stop against real processes on Linux: the controller with the
// system's child-process form, starting fake_watcher (a stand-in that follows
// the stop-flag protocol or misbehaves on request).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "control_fixture.h"

extern char** environ;

namespace qv::testing {
namespace {

using app::PreflightResult;
using app::RuntimeStatus;

// The simulated windows the preflight looks at, on the real clock.
struct RealTimeMachine {
    platform::sim::SimDesktop desk;
    MapEnv env;
    platform::sim::SimInput input{desk, system_clock()};
    platform::sim::SimExcel excel{system_clock()};
    platform::Desktop desktop{platform::Platform{desk, desk, desk, desk, system_clock(), env}, input, &excel};
};

// The state letter of a process ('R', 'S', 'Z', ...), or 0 when there is none.
char proc_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

bool running(pid_t pid) {
    char s = proc_state(pid);
    return s != 0 && s != 'Z' && s != 'X';
}

// Waits (generously) until pred holds.
bool eventually(const std::function<bool()>& pred, double seconds = 20.0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// The processes whose parent is this process, zombies included.
int count_children() {
    int n = 0;
    const std::string me = std::to_string(getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == me) ++n;
    }
    return n;
}

int count_fds() {
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
         ++it)
        ++n;
    return n;
}

// A helper process of the test itself (not through the code under test).
pid_t start_helper(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

void end_helper(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

class ProcessTest : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        add_windows_to(m.desk);
        store_profile(good_profile());
        children = platform::make_system_child_process_api();
        set_mode("normal");
        ::setenv("QV_FAKE_STOP_FLAG", flag().c_str(), 1);
    }

    void TearDown() override {
        controller_.reset();
        children.reset();  // ends any child still running
        ::unsetenv("QV_FAKE_STOP_FLAG");
        ::unsetenv("QV_FAKE_MODE");
        ControlTest::TearDown();
    }

    static void add_windows_to(platform::sim::SimDesktop& desk) {
        using platform::Rect;
        auto mpid = desk.add_process("DEzavMessenger.exe");
        auto room = desk.add_window(mpid, "TChatRoomForm", app::DEFAULT_DEZAV_CHAT_TITLE, Rect{0, 0, 800, 600});
        desk.add_child(room, "TJvRichEdit", "", Rect{10, 10, 510, 410});
        auto npid = desk.add_process("notepad.exe");
        auto w = desk.add_window(npid, "Notepad", app::NOTEPAD_CHAT_TITLE, Rect{0, 0, 640, 480});
        desk.add_child(w, "Edit", "", Rect{0, 0, 640, 480});
    }

    static void set_mode(const std::string& mode) { ::setenv("QV_FAKE_MODE", mode.c_str(), 1); }

    app::WatcherController& controller() {
        if (!controller_) controller_ = std::make_unique<app::WatcherController>(m.desktop, *children);
        return *controller_;
    }

    PreflightResult start() { return controller().start_watcher_subprocess(QV_FAKE_WATCHER); }

    static pid_t started_pid(const PreflightResult& r) {
        const std::string prefix = "started pid=";
        EXPECT_EQ(r.message.rfind(prefix, 0), 0u) << r.message;
        return static_cast<pid_t>(std::stol(r.message.substr(prefix.size())));
    }

    std::filesystem::path flag() const { return data() / "watcher.stop"; }
    std::filesystem::path pid_file() const { return data() / "watcher.pid"; }

    RealTimeMachine m;
    std::unique_ptr<platform::ChildProcessApi> children;
    std::unique_ptr<app::WatcherController> controller_;
};

TEST_F(ProcessTest, StartsTheWatcherAndStopsItThroughTheFlag) {
    // A descriptor without close-on-exec must not reach the child.
    int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);

    auto result = start();
    ::close(stray);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.message.find("unavailable"), std::string::npos) << result.message;
    const pid_t pid = started_pid(result);
    EXPECT_TRUE(running(pid));

    RuntimeStatus now = status();
    EXPECT_EQ(now.state, "STARTING");
    EXPECT_EQ(now.watcher_pid, pid);
    EXPECT_TRUE(controller().pid_alive(pid));
    auto records = audits();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["detail"]["state"], "STARTING");
    EXPECT_EQ(records[0]["watcher_pid"], pid);

    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file()); }));
    std::string seen = slurp(flag().string() + ".seen");
    const auto folder = std::filesystem::canonical(QV_FAKE_WATCHER).parent_path().string();
    EXPECT_EQ(seen, folder + "\narg --run-profile\nfd 0\nfd 1\nfd 2\n");

    EXPECT_EQ(controller().stop_watcher(20.0), (PreflightResult{true, "stopped"}));
    EXPECT_FALSE(running(pid));
    EXPECT_FALSE(std::filesystem::exists(pid_file())) << "the watcher ended on its own, cleaning up";
    EXPECT_FALSE(std::filesystem::exists(flag())) << "the watcher consumed the flag";
    EXPECT_FALSE(controller().pid_alive(pid));
    EXPECT_EQ(status().state, "STOPPED");
    EXPECT_EQ(audits().back()["watcher_pid"], pid);

    EXPECT_EQ(controller().stop_watcher(0.5), (PreflightResult{true, "stopped"}));
    EXPECT_EQ(audits().size(), 2u) << "already stopped: no second record";
}

TEST_F(ProcessTest, WatcherThatIgnoresTheFlagIsTerminatedOrKilled) {
    for (const char* mode : {"deaf", "stubborn"}) {
        SCOPED_TRACE(mode);
        set_mode(mode);
        auto result = start();
        ASSERT_TRUE(result.ok) << result.message;
        const pid_t pid = started_pid(result);
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file()); }));
        EXPECT_EQ(controller().stop_watcher(0.2), (PreflightResult{true, "stopped"}));
        EXPECT_FALSE(running(pid));
        EXPECT_TRUE(std::filesystem::exists(pid_file())) << "ended from outside, no clean-up of its own";
        EXPECT_TRUE(std::filesystem::exists(flag()));
        EXPECT_EQ(status().state, "STOPPED");
        std::filesystem::remove(pid_file());
    }
}

TEST_F(ProcessTest, ChildThatExitsDuringStartUpFailsTheStart) {
    // A program that ends at once. The check comes 0.2 s after the start; on
    // a machine too busy to let it end by then, the start is tried again.
    PreflightResult result;
    for (int attempt = 0; attempt < 5; ++attempt) {
        result = controller().start_watcher_subprocess("/bin/false");
        if (!result.ok) break;
        controller().stop_watcher(0.0, false);
        std::filesystem::remove(data() / "audit.jsonl");
    }
    EXPECT_EQ(result, (PreflightResult{false, "Watcher failed to start"}));
    RuntimeStatus now = status();
    EXPECT_EQ(now.state, "ERROR");
    EXPECT_EQ(now.last_action.get<std::string>().substr(11), "watcher exited during startup");
    EXPECT_FALSE(controller().pid_alive(now.watcher_pid));
    auto records = audits();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["detail"]["state"], "ERROR");
    EXPECT_EQ(records[0]["watcher_pid"], now.watcher_pid);
}

TEST_F(ProcessTest, MissingExecutableFailsTheSpawn) {
    EXPECT_THROW(controller().start_watcher_subprocess((root_ / "no-such-program").string()), FileNotFoundError);
    EXPECT_EQ(status().state, "STARTING");
    EXPECT_EQ(status().watcher_pid, nullptr);
}

TEST_F(ProcessTest, UnrelatedProcessHoldingTheRecordedIdIsLeftAlone) {
    pid_t other = start_helper({"/bin/sleep", "60"});
    ASSERT_GT(other, 0);
    RuntimeStatus s;
    s.state = "WATCHING";
    s.watcher_pid = other;
    put_status(s);

    EXPECT_FALSE(controller().pid_alive(other));
    EXPECT_EQ(controller().stop_watcher(0.5), (PreflightResult{true, "stopped"}));
    EXPECT_TRUE(running(other)) << "stop never touches another program";

    put_status(s);
    auto result = start();
    ASSERT_TRUE(result.ok) << "another program's id does not block a start: " << result.message;
    EXPECT_TRUE(running(other));
    EXPECT_EQ(controller().stop_watcher(20.0), (PreflightResult{true, "stopped"}));
    EXPECT_TRUE(running(other));
    end_helper(other);
}

// The console runs the same program as its watcher: a record naming the
// console's own id (an exited watcher's id, reused) is no watcher.
TEST_F(ProcessTest, TheConsoleSurvivesARecordNamingItsOwnId) {
    RuntimeStatus s;
    s.state = "WATCHING";
    s.watcher_pid = static_cast<long long>(::getpid());
    put_status(s);
    EXPECT_FALSE(controller().pid_alive(s.watcher_pid));

    auto result = start();
    ASSERT_TRUE(result.ok) << result.message;
    const pid_t pid = started_pid(result);
    EXPECT_EQ(controller().stop_watcher(20.0), (PreflightResult{true, "stopped"}));
    EXPECT_FALSE(running(pid));

    put_status(s);
    EXPECT_EQ(controller().stop_watcher(0.0), (PreflightResult{true, "stopped"}));
    EXPECT_TRUE(running(::getpid()));  // still here to say so
}

TEST_F(ProcessTest, TheCommandLineOfAProcessIsReadByItsId) {
    const std::vector<std::string> line{"/bin/sh", "-c", "while :; do sleep 0.1; done", "--run-profile"};
    pid_t other = start_helper(line);
    ASSERT_GT(other, 0);
    // Until its exec the helper still shows this program's command line.
    EXPECT_TRUE(eventually([&] { return children->process_arguments(static_cast<std::uint32_t>(other)) == line; }));
    EXPECT_EQ(children->own_pid(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(children->process_creation_time(static_cast<std::uint32_t>(other)), std::nullopt);
    end_helper(other);
    EXPECT_EQ(children->process_arguments(static_cast<std::uint32_t>(other)), std::nullopt);
}

TEST_F(ProcessTest, KilledConsoleTakesItsWatcherAlong) {
    const std::string out = (root_ / "child.pid").string();
    pid_t console = start_helper({QV_FAKE_WATCHER, "--console", out});
    ASSERT_GT(console, 0);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }));
    const pid_t watcher = static_cast<pid_t>(std::stol(slurp(out)));
    ASSERT_GT(watcher, 0);
    // The thread that spawned it has ended; the watcher lives on with the console.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file()); }));
    EXPECT_TRUE(running(watcher));

    end_helper(console);
    EXPECT_TRUE(eventually([&] { return !running(watcher); })) << "watcher " << watcher << " outlived its console";
}

TEST_F(ProcessTest, AWatcherThatEndsOnItsOwnIsReapedWithoutBeingAsked) {
    set_mode("exit");
    platform::ChildSpec spec;
    spec.executable = QV_FAKE_WATCHER;
    spec.arguments = {"--run-profile"};
    const auto pid = static_cast<pid_t>(children->spawn(spec));
    // Its entry disappears from the process table only once it is reaped.
    EXPECT_TRUE(eventually([&] { return proc_state(pid) == 0; })) << "state " << proc_state(pid);
    EXPECT_EQ(children->child_state(static_cast<std::uint32_t>(pid)), platform::ChildState::Exited);
}

TEST_F(ProcessTest, AHundredStartsAndStopsLeaveNoZombieAndNoDescriptor) {
    // The controller on a virtual clock: the start check and the soft wait
    // pass at once, so every stop ends in a real terminate.
    set_mode("deaf");
    SimMachine sm;
    add_windows(sm);
    auto api = platform::make_system_child_process_api();
    app::WatcherController ctl(sm.desktop, *api);
    // Warm up once, so lazily opened files (locks, logs) are counted before.
    ASSERT_TRUE(ctl.start_watcher_subprocess(QV_FAKE_WATCHER).ok);
    ASSERT_TRUE(ctl.stop_watcher(0.0).ok);
    const int children_before = count_children();
    const int fds_before = count_fds();
    for (int i = 0; i < 100; ++i) {
        auto r = ctl.start_watcher_subprocess(QV_FAKE_WATCHER);
        ASSERT_TRUE(r.ok) << i << ": " << r.message;
        ASSERT_EQ(ctl.stop_watcher(1.0), (PreflightResult{true, "stopped"})) << i;
    }
    EXPECT_EQ(count_children(), children_before);
    EXPECT_EQ(count_fds(), fds_before);
}

}  // namespace
}  // namespace qv::testing
