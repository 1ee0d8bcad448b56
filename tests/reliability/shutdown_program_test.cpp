// The console's end with a stalled administration server: the real program
// in its `--serve` role, with a real watcher started through the page's
// route on a scene desktop. The final upload pass must leave the watcher's
// soft stop its time before the forced exit, so that the watcher ends
// through its stop flag and says so, whatever the server does.

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "app/control/program_fixture.h"
#include "base/files.h"
#include "base/text.h"
#include "support/console_program.h"
#include "support/stalling_server.h"

namespace qv::testing {
namespace {

using ShutdownProgramTest = SceneProgramTest;

TEST_F(ShutdownProgramTest, AStalledAdministrationServerLeavesTheWatcherItsSoftStop) {
    if (!loopback_port_free()) GTEST_SKIP() << "port 8765 is held by another program";
    app::TraderProfile p = good_profile();
    p.sent_after = "loop";
    store_profile(p);
    StallingServer admin;

    const std::filesystem::path out = root_ / "console.out";
    const std::filesystem::path err = root_ / "console.err";
    ProgramChild console;
    ASSERT_TRUE(console.start(QV_PROGRAM, {"--serve"}, {{"QUORVALE_ADMIN_URL", admin.base_url()}, {app::PUBLIC_KEY_ENV, FIXED_PUBLIC_KEY}}, out.string(),
                              err.string()));
    std::string token;
    ASSERT_TRUE(eventually([&] {
        std::string text = std::filesystem::exists(out) ? read_text(out) : "";
        auto at = text.find("X-DEzav-Token): ");
        auto end = at == std::string::npos ? at : text.find('\n', at);
        if (end == std::string::npos) return false;
        token = strip(text.substr(at + 16, end - at - 16));
        return true;
    })) << read_text(err);
    ASSERT_EQ(token.size(), 32u);

    // The start's own check of the server waits out its time-out.
    httplib::Client client("localhost", CONSOLE_PORT);
    client.set_read_timeout(60, 0);
    auto started = client.Post("/api/start", {{"X-DEzav-Token", token}}, "{}", "application/json");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    ASSERT_TRUE(eventually([] { return app::read_runtime_status().state == "WATCHING"; }))
        << app::read_runtime_status().to_dict().dump();
    // The uploader has met the stalled server: a pass of its thread is
    // waiting on it or has given up, and the final pass meets it too.
    ASSERT_TRUE(admin.wait_connections(1));

    ::kill(console.pid(), SIGTERM);
    EXPECT_EQ(console.wait_exit(), 0) << read_text(err);
    EXPECT_EQ(status().state, "STOPPED") << status().to_dict().dump();
    EXPECT_FALSE(std::filesystem::exists(data() / "watcher.pid")) << "the watcher did not end on its own";
}

}  // namespace
}  // namespace qv::testing
