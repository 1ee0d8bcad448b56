// Crash safety of the real console: `quorvale --serve` on its own port is
// killed with SIGKILL at random moments of its start and its serving, again
// and again. After each kill the data folder's state files parse or are
// absent and the audit trail holds no torn record but possibly its last
// line; the next start serves.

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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace {

namespace fs = std::filesystem;

// Whether the console's port can be bound (another program may hold it on a
// shared machine; then the test is skipped).
bool port_free() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8765);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

class Serve {
public:
    explicit Serve(const fs::path& root) {
        const std::string program = std::getenv("QV_PROGRAM");
        std::vector<std::string> env_text = {"LOCALAPPDATA=" + (root / "local").string(),
                                             "HOME=" + (root / "home").string(), "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string arg0 = program, arg1 = "--serve";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~Serve() {
        kill(SIGKILL);
        ::close(out_);
    }
    void kill(int sig) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The token from the console's start lines ("" when they did not come).
    std::string token() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::count(text_.begin(), text_.end(), '\n') < 2 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            text_.append(buf, static_cast<std::size_t>(n));
        }
        const auto at = text_.find("X-DEzav-Token): ");
        return at == std::string::npos ? "" : qv::strip(text_.substr(at + 16, text_.find('\n', at) - at - 16));
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_;
};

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
    if (!port_free()) GTEST_SKIP() << "another program holds port 8765";
    std::mt19937 rng(std::random_device{}());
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

    if (!port_free()) GTEST_SKIP() << "another program took port 8765";
    Serve serve(root_);
    const std::string token = serve.token();
    if (token.empty() && !port_free()) GTEST_SKIP() << "another program took port 8765";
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
