// The real program in its `--serve` role on the console's own port 8765:
// started from another working folder, talked to over HTTP, and ended by a
// signal, by the quit route, or refused when the port is taken.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

extern char** environ;

namespace {

constexpr int kPort = 8765;

bool port_free() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// One `quorvale --serve` child with its own data folder and working folder.
class Console {
public:
    explicit Console(const std::filesystem::path& root) {
        std::string program = std::getenv("QV_PROGRAM");
        std::vector<std::string> env_text = {"LOCALAPPDATA=" + (root / "local").string(),
                                             "HOME=" + (root / "home").string(), "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string arg0 = program, arg1 = "--serve";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        int out[2], err[2];
        EXPECT_EQ(::pipe(out), 0);
        EXPECT_EQ(::pipe(err), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        std::filesystem::create_directories(root / "cwd");
        posix_spawn_file_actions_addchdir_np(&actions, (root / "cwd").c_str());
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Console() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    // The standard output until it holds `lines` lines (or 30 s passed).
    std::string read_lines(int lines) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::count(out_text_.begin(), out_text_.end(), '\n') < lines &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[512];
                ssize_t n = ::read(out_, buf, sizeof buf);
                if (n <= 0) break;
                out_text_.append(buf, static_cast<std::size_t>(n));
            }
        }
        return out_text_;
    }
    std::string token() {
        std::string text = read_lines(2);
        auto at = text.find("X-DEzav-Token): ");
        if (at == std::string::npos) return "";
        return text.substr(at + 16, 32);
    }
    std::string stderr_text() {
        std::string text;
        char buf[512];
        ::fcntl(err_, F_SETFL, O_NONBLOCK);
        ssize_t n;
        while ((n = ::read(err_, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        return text;
    }
    // The exit code, or -1 when the process has not ended within the time.
    int wait_exit(double seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    void signal(int sig) { ::kill(pid_, sig); }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool exited_ = false;
    std::string out_text_;
};

class ServeProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!port_free()) GTEST_SKIP() << "port 8765 is held by another program";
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
