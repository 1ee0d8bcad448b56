// A watcher that ends without a word (SIGKILL, a crash, the task manager)
// with the real program in both roles: the console started as a child on
// its own port, the watcher started through the page's route on a scene
// desktop. The console's status must stop saying that the watcher runs
// within moments, also in a console started after the previous console and
// its watcher were both killed.

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <filesystem>
#include <string>

#include "app/control/program_fixture.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "support/console_program.h"

namespace qv::testing {
namespace {

// How long the console may take to see the end: "at once" is the aim, ten
// seconds only a fault exceeds (the fault shows the dead watcher for ever).
constexpr double SEEN_WITHIN_SECONDS = 10.0;

class WatcherEndProgramTest : public SceneProgramTest {
protected:
    // Starts a console; false when its token did not come.
    bool start_console(ProgramChild& console, const std::string& name) {
        const std::filesystem::path out = root_ / (name + ".out");
        err_ = root_ / (name + ".err");
        if (!console.start(QV_PROGRAM, {"--serve"}, {{app::PUBLIC_KEY_ENV, FIXED_PUBLIC_KEY}}, out.string(),
                           err_.string()))
            return false;
        token_.clear();
        return eventually([&] {
            const std::string text = std::filesystem::exists(out) ? read_text(out) : "";
            const auto at = text.find("X-DEzav-Token): ");
            const auto end = at == std::string::npos ? at : text.find('\n', at);
            if (end == std::string::npos) return false;
            token_ = strip(text.substr(at + 16, end - at - 16));
            return true;
        });
    }
    std::string console_err() const { return std::filesystem::exists(err_) ? read_text(err_) : ""; }

    // POST /api/start; the new watcher's id, once it watches.
    long long start_watcher() {
        httplib::Client client("localhost", CONSOLE_PORT);
        client.set_read_timeout(60, 0);
        auto started = client.Post("/api/start", {{"X-DEzav-Token", token_}}, "{}", "application/json");
        if (!started || started->status != 200) {
            ADD_FAILURE() << (started ? started->body : "no answer") << console_err();
            return 0;
        }
        const Json body = parse_json(started->body);
        const std::string message = body["message"].get<std::string>();
        const long long pid = std::stoll(message.substr(std::string("started pid=").size()));
        const bool watching = eventually([pid] {
            const app::RuntimeStatus s = app::read_runtime_status();
            return s.state == "WATCHING" && s.watcher_pid == Json(pid);
        });
        if (!watching) ADD_FAILURE() << app::read_runtime_status().to_dict().dump();
        return pid;
    }

    // GET /api/status until its state is no longer "WATCHING"; the last answer.
    Json status_once_not_watching() {
        httplib::Client client("localhost", CONSOLE_PORT);
        client.set_read_timeout(30, 0);
        Json answer;
        eventually(
            [&] {
                auto res = client.Get("/api/status");
                if (!res || res->status != 200) return false;
                answer = parse_json(res->body);
                return answer["state"] != "WATCHING";
            },
            SEEN_WITHIN_SECONDS, std::chrono::milliseconds(100));
        return answer;
    }

    static bool process_gone(long long pid) {
        std::error_code ec;
        const std::filesystem::path stat = "/proc/" + std::to_string(pid) + "/stat";
        if (!std::filesystem::exists(stat, ec)) return true;
        try {
            const std::string text = read_text(stat);
            const auto close = text.rfind(')');
            return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
        } catch (...) {
            return true;
        }
    }

    std::string token_;
    std::filesystem::path err_;
};

TEST_F(WatcherEndProgramTest, AKilledWatcherIsNoLongerShownAsWatching) {
    if (!loopback_port_free()) GTEST_SKIP() << "port 8765 is held by another program";
    app::TraderProfile p = good_profile();
    p.sent_after = "loop";
    store_profile(p);

    ProgramChild console;
    ASSERT_TRUE(start_console(console, "first")) << console_err();
    const long long pid = start_watcher();
    ASSERT_GT(pid, 0);

    // Killed while its console runs: the console is its parent and tells.
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    Json answer = status_once_not_watching();
    EXPECT_EQ(answer["state"], "ERROR") << answer.dump();
    EXPECT_EQ(answer["watcher_pid"], nullptr);
    EXPECT_EQ(answer["last_error"], "Watcher pid=" + std::to_string(pid) + " ended: killed by signal 9 (SIGKILL)");
    bool audited = false;
    for (const Json& r : app::read_audit().records)
        audited = audited || (r.contains("watcher_pid") && r["watcher_pid"] == pid && r["detail"]["state"] == "ERROR");
    EXPECT_TRUE(audited) << "no audit record of the watcher's end";

    // Killed together with its console: a console started afterwards does
    // not take the dead watcher's status for a running watcher.
    const long long second = start_watcher();
    ASSERT_GT(second, 0);
    console.kill();  // SIGKILL; the watcher dies with it
    ASSERT_TRUE(eventually([second] { return process_gone(second); })) << "the watcher outlived its console";
    ASSERT_EQ(app::read_runtime_status().state, "WATCHING") << "the dead watcher's status is what the next console finds";

    ProgramChild next;
    ASSERT_TRUE(start_console(next, "next")) << console_err();
    answer = status_once_not_watching();
    EXPECT_EQ(answer["state"], "STOPPED") << answer.dump();
    EXPECT_EQ(answer["watcher_pid"], nullptr);
    EXPECT_NE(answer["last_action"].get<std::string>().find("Stale Pid Cleared"), std::string::npos) << answer.dump();

    next.kill();
}

}  // namespace
}  // namespace qv::testing
