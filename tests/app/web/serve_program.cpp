// The real program in its `--serve` role on the console's own port 8765:
// started from another working folder, talked to over HTTP, and ended by a
// signal, by the quit route, or refused when the port is taken.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/console_program.h"

namespace {

constexpr int kPort = qv::testing::CONSOLE_PORT;
using qv::testing::loopback_port_free;

// One `quorvale --serve` child with its own data folder and working folder.
class Console : public qv::testing::ConsoleChild {
public:
    explicit Console(const std::filesystem::path& root) : ConsoleChild(root, {true, root / "cwd"}) {}
};

class ServeProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!loopback_port_free()) GTEST_SKIP() << "port 8765 is held by another program";
        char tmpl[] = "/tmp/qv-serve-XXXXXX";
        root_ = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    std::vector<qv::Json> server_records() const {
        std::vector<qv::Json> out;
        std::ifstream in(root_ / "local" / "Quorvale" / "audit.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            auto record = qv::parse_json(line);
            if (record["event"] == "SERVER") out.push_back(record);
        }
        return out;
    }
    std::filesystem::path root_;
};

// Another program may take the port between the check and the start.
#define SKIP_IF_PORT_TAKEN(console, token)                                                       \
    if ((token).empty()) {                                                                     \
        std::string err = (console).stderr_text();                                             \
        if (err.find("is in use") != std::string::npos) GTEST_SKIP() << "port 8765 was taken"; \
        FAIL() << err;                                                                         \
    }

TEST_F(ServeProgram, ServesThePageFromBesideTheProgramAndStopsOnSignal) {
    Console console(root_);
    std::string token = console.token();
    SKIP_IF_PORT_TAKEN(console, token);
    ASSERT_EQ(token.size(), 32u) << console.read_lines(2) << console.stderr_text();
    EXPECT_EQ(console.read_lines(2).substr(0, 41), "Quorvale local UI http://localhost:8765/\n");

    httplib::Client client("localhost", kPort);
    client.set_read_timeout(30, 0);
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find(token), std::string::npos);
    EXPECT_EQ(client.Get("/static/console.js")->status, 200);
    EXPECT_EQ(client.Get("/api/status")->status, 200);
    EXPECT_EQ(client.Post("/api/stop", "", "application/json")->status, 401);

    console.signal(SIGTERM);
    EXPECT_EQ(console.wait_exit(30), 0);
    auto records = server_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["event_detail"], "Started");
    EXPECT_EQ(records[1]["event_detail"], "Stopped");
    EXPECT_EQ(records[1]["detail"]["port"], kPort);
}

TEST_F(ServeProgram, ASecondConsoleOnTheSamePortLeavesTheFirstAlone) {
    Console first(root_);
    std::string token = first.token();
    SKIP_IF_PORT_TAKEN(first, token);
    ASSERT_EQ(token.size(), 32u);
    {
        Console second(root_);
        EXPECT_EQ(second.wait_exit(30), 1);
        EXPECT_NE(second.stderr_text().find("port 8765 is in use"), std::string::npos);
    }
    EXPECT_EQ(server_records().size(), 1u);  // no "Stopped" from the second one

    httplib::Client client("localhost", kPort);
    auto quit = client.Post("/api/quit", {{"X-DEzav-Token", token}}, "", "application/json");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->body, R"({"ok":true,"message":"Quitting"})");
    EXPECT_EQ(first.wait_exit(30), 0);
    auto records = server_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["event_detail"], "Stopped");
}

}  // namespace
