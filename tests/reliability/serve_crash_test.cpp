// Crash safety of the real console: `quorvale --serve` on its own port is
// killed with SIGKILL at random moments of its start and its serving, again
// and again. After each kill the data folder's state files parse or are
// absent and the audit trail holds no torn record but possibly its last
// line; the next start serves.

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "support/console_program.h"
#include "support/crash_seed.h"

namespace {

namespace fs = std::filesystem;

// A console whose standard error is discarded.
class Serve : public qv::testing::ConsoleChild {
public:
    explicit Serve(const fs::path& root) : ConsoleChild(root, {false, std::nullopt}) {}
};

using qv::testing::loopback_port_free;

class ServeCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-serve-crash-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path data() const { return root_ / "local" / "Quorvale"; }

    void expect_files_whole() {
        if (!fs::exists(data())) return;
        for (const auto& entry : fs::directory_iterator(data())) {
            const fs::path p = entry.path();
            if (p.extension() != ".json") continue;
            try {
                EXPECT_TRUE(qv::parse_json(qv::read_text(p)).is_object()) << p;
            } catch (const std::exception& e) {
                ADD_FAILURE() << p << " does not parse after a kill: " << e.what();
            }
        }
        const fs::path trail = data() / "audit.jsonl";
        if (!fs::exists(trail)) return;
        const std::vector<std::string> lines = qv::splitlines(qv::read_text(trail));
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            EXPECT_NO_THROW(qv::parse_json(lines[i])) << "torn record inside the trail at line " << i + 1;
        }
    }

    fs::path root_;
};

TEST_F(ServeCrashTest, KilledConsoleLeavesEveryFileWholeAndServesAgain) {
    if (!loopback_port_free()) GTEST_SKIP() << "another program holds port 8765";
    const std::uint32_t seed = qv::testing::crash_seed();
    SCOPED_TRACE("random seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    int rounds = 0;
    for (; rounds < 150 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        Serve serve(root_);
        if (rng() % 2) {
            // Killed while serving: after its start lines and a few requests.
            const std::string token = serve.token();
            httplib::Client client("localhost", 8765);
            client.set_connection_timeout(5, 0);
            for (int i = 0; i < 3; ++i) client.Get("/api/status");
            client.Post("/api/profile", {{"X-DEzav-Token", token}}, R"({"profile_name": "x"})", "application/json");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300000)(rng)));
        serve.kill(SIGKILL);
        expect_files_whole();
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("%d kill rounds\n", rounds);

    if (!loopback_port_free()) GTEST_SKIP() << "another program took port 8765";
    Serve serve(root_);
    const std::string token = serve.token();
    if (token.empty() && !loopback_port_free()) GTEST_SKIP() << "another program took port 8765";
    ASSERT_FALSE(token.empty()) << "the console did not start after the kills";
    httplib::Client client("localhost", 8765);
    client.set_read_timeout(30, 0);
    auto res = client.Get("/api/status");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    serve.kill(SIGTERM);
    expect_files_whole();
}

}  // namespace
