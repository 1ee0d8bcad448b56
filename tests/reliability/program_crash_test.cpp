// Crash safety with the real program: the controller starts `quorvale
// --run-profile` on a scene desktop, quotes arrive in the scene's chat, and
// the watcher is killed with SIGKILL at a random moment, again and again:
// mostly a moment counted from the watcher's own first status (so that it is
// killed at work however slow the machine), sometimes one counted from the
// start (so that it is also killed in its start-up).
// After each kill the runtime status, the profile and the machine record
// parse, the audit trail holds no torn record but possibly its last line,
// every start the controller reported is recorded, and the next start works.

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "app/control/program_fixture.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/child_process.h"
#include "support/crash_seed.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

class ProgramCrashTest : public SceneProgramTest {
protected:
    void expect_files_whole() {
        for (const char* name : {"runtime_status.json", "profile.json", "machine.json", "device.json"}) {
            const fs::path p = data() / name;
            if (!fs::exists(p)) continue;
            try {
                EXPECT_TRUE(parse_json(read_text(p)).is_object()) << name;
            } catch (const std::exception& e) {
                ADD_FAILURE() << name << " does not parse after a kill: " << e.what();
            }
        }
        EXPECT_NO_THROW(app::load_profile());
        const fs::path trail = data() / "audit.jsonl";
        if (!fs::exists(trail)) return;
        const std::vector<std::string> lines = splitlines(read_text(trail));
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            EXPECT_NO_THROW(parse_json(lines[i])) << "torn record inside the trail at line " << i + 1;
        }
    }
};

TEST_F(ProgramCrashTest, KilledWatcherLeavesEveryFileWholeAndStartsAgain) {
    app::TraderProfile p = good_profile();
    p.sent_after = "loop";
    store_profile(p);
    app::WatcherController controller(m.desktop, *children);
    const std::uint32_t seed = crash_seed();
    SCOPED_TRACE("random seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    int started = 0;
    int line = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    for (int round = 0; round < 80 && std::chrono::steady_clock::now() < deadline; ++round) {
        auto result = controller.start_watcher_subprocess(QV_PROGRAM);
        ASSERT_TRUE(result.ok) << "start " << round << " after a kill: " << result.message;
        ++started;
        const long long pid = std::stoll(result.message.substr(std::string("started pid=").size()));
        if (rng() % 4 != 0) {
            // Killed at work: after the watcher has published its own status.
            const bool watching = eventually([pid] {
                const app::RuntimeStatus status = app::read_runtime_status();
                return status.state == "WATCHING" && status.watcher_pid == Json(pid);
            });
            if (!watching) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                FAIL() << "round " << round << ": the watcher never reported watching";
            }
        }
        // Quotes arrive while it watches, so it also writes audit records.
        std::ofstream(scene() / "chat.txt", std::ios::app)
            << "B증권 박과장 (9:02:" << (10 + line++ % 40) << ") : 26-5 " << (50 + rng() % 30) << "+ 10억\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ASSERT_TRUE(eventually([&] { return !controller.pid_alive(pid); })) << "the killed watcher is still alive";
        expect_files_whole();
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("%d kill rounds\n", started);
    // Every start the controller reported is in the trail.
    int recorded = 0;
    for (const Json& r : app::read_audit().records) {
        if (r.contains("watcher_pid") && r["event_detail"].get<std::string>().find("Started") != std::string::npos) {
            ++recorded;
        }
    }
    EXPECT_EQ(recorded, started);
    // The next start watches and stops in order.
    auto result = controller.start_watcher_subprocess(QV_PROGRAM);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_TRUE(eventually([] { return app::read_runtime_status().state == "WATCHING"; }));
    EXPECT_TRUE(controller.stop_watcher(30.0).ok);
}

}  // namespace
}  // namespace qv::testing
