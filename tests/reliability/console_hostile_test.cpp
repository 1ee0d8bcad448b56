// The console under hostile and heavy use: oversized and deeply nested
// bodies, malformed HTTP, clients that send a byte at a time, path traversal
// on the static folders, and many clients polling the status while a watcher
// heartbeats. Each case ends with the console still serving. (Latency
// figures come from bench/console_bench.cpp, not from here.)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/web/console_fixture.h"
#include "base/files.h"
#include "support/process_stats.h"
#include "support/raw_client.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// Before any thread exists, the whole test program moves into a network
// namespace of its own where the system allows it, so that the listen-queue
// overflow count is this program's alone.
const bool g_private_network = enter_private_network();

class ConsoleHostileTest : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        start_console();
    }
    std::string host() const { return "Host: localhost:" + std::to_string(port_) + "\r\n"; }
    // The console still answers its status.
    void expect_serving() {
        auto res = get("/api/status");
        ASSERT_TRUE(res) << "the console no longer answers";
        EXPECT_EQ(res->status, 200);
        EXPECT_TRUE(body_of(res).is_object());
    }
};

TEST_F(ConsoleHostileTest, BodyFarLargerThanAnyProfileIsRefusedBeforeItIsRead) {
    RawClient c(port_);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("POST /api/profile HTTP/1.1\r\n" + host() + "X-DEzav-Token: " + token() +
                       "\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n{\"a\": \""));
    // Nothing more of the gigabyte is sent: the refusal comes without it.
    const std::string answer = c.receive();
    EXPECT_EQ(RawClient::status_of(answer), 413);
    EXPECT_EQ(RawClient::body_of(answer), R"({"detail":"Request Entity Too Large"})");
    expect_serving();
}

// The peak resident memory of this process (which serves the console), in
// kB, since the last reset_peak_memory().
long long peak_memory_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
    return -1;
}
bool reset_peak_memory() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// Sends `size` bytes of body in chunks of 64 KiB, the way a client streams a
// body whose length it does not know. False when the console stopped taking
// it.
bool send_chunked(RawClient& c, std::size_t size) {
    const std::string piece(64 * 1024, 'x');
    char head[32];
    std::snprintf(head, sizeof head, "%zx\r\n", piece.size());
    for (std::size_t sent = 0; sent < size; sent += piece.size())
        if (!c.send(head) || !c.send(piece) || !c.send("\r\n")) return false;
    return c.send("0\r\n\r\n");
}

// Sends a request with a chunked body of `size` bytes and returns the answer.
std::string chunked_request(int port, const std::string& head, std::size_t size, bool* sent_whole) {
    RawClient client(port);
    if (!client.connected()) return "";
    *sent_whole = client.send(head) && send_chunked(client, size);
    return client.receive();
}

// A body sent in chunks declares no length up front: the limit holds all the
// same, whatever the method and path, and the console never holds more of it
// than the limit.
TEST_F(ConsoleHostileTest, ChunkedBodiesOverTheLimitAreRefusedWithoutBeingHeld) {
    constexpr std::size_t MiB = 1024 * 1024;
    const auto head = [&](const std::string& request_line, const std::string& extra = "") {
        return request_line + "\r\n" + host() + "X-DEzav-Token: " + token() +
               "\r\nContent-Type: application/json\r\n" + extra + "Transfer-Encoding: chunked\r\n\r\n";
    };
    const std::string heads[] = {
        head("POST /api/profile HTTP/1.1"),
        head("POST /api/start HTTP/1.1"),   // a route that ignores its body
        head("POST /nowhere HTTP/1.1"),     // no route, no token asked
        head("PUT /api/profile HTTP/1.1"),  // methods no route takes
        head("PATCH /api/profile HTTP/1.1"),
        // DELETE's body is read only when a length is declared too (which
        // the chunked coding overrides).
        head("DELETE /api/profile HTTP/1.1", "Content-Length: 10\r\n"),
    };
    for (const std::string& h : heads) {
        bool sent_whole = false;
        const std::string answer = chunked_request(port_, h, 2 * MiB, &sent_whole);
        const std::string request_line = h.substr(0, h.find('\r'));
        EXPECT_TRUE(sent_whole) << request_line << ": the console stopped reading";
        EXPECT_EQ(RawClient::status_of(answer), 413) << request_line << "\n" << answer;
        EXPECT_EQ(RawClient::body_of(answer), R"({"detail":"Request Entity Too Large"})") << request_line;
    }

    // 64 MiB: the console's peak memory stays far below what holding it
    // would take. (What it does hold, up to the 1 MiB limit, weighs more
    // under the sanitizers, whose shadow memory comes on top.)
    ASSERT_TRUE(reset_peak_memory()) << "/proc/self/clear_refs cannot be written";
    const long long before = peak_memory_kb();
    bool sent_whole = false;
    const std::string answer = chunked_request(port_, heads[0], 64 * MiB, &sent_whole);
    const long long grew_kb = peak_memory_kb() - before;
    EXPECT_TRUE(sent_whole);
    EXPECT_EQ(RawClient::status_of(answer), 413) << answer;
    EXPECT_LT(grew_kb, 24 * 1024) << "the peak memory grew by " << grew_kb << " kB";
    expect_serving();
}

// The console reads a body only with a declared length or in plain chunks.
// Any other transfer coding is refused at once, not after the wait for a
// body whose end the console cannot find (the wait is the HTTP library's
// read time-out, 5 s).
TEST_F(ConsoleHostileTest, TransferCodingsTheConsoleCannotReadAreRefusedAtOnce) {
    const char* codings[] = {"identity", "gzip, chunked", "chunked, identity", "chunked\r\nTransfer-Encoding: gzip"};
    for (const char* coding : codings) {
        RawClient c(port_);
        ASSERT_TRUE(c.connected());
        c.send("POST /api/profile HTTP/1.1\r\n" + host() + "X-DEzav-Token: " + token() +
               "\r\nContent-Type: application/json\r\nTransfer-Encoding: " + coding + "\r\n\r\n{}");
        // Well under the HTTP library's read time-out of 5 s.
        const std::string answer = c.receive(std::chrono::seconds(2));
        EXPECT_EQ(RawClient::status_of(answer), 400) << coding << "\n" << answer;
        EXPECT_EQ(RawClient::body_of(answer), R"({"detail":"Bad Request"})") << coding;
    }
    // No route takes PRI, yet the library would read its body whole before
    // it says so.
    RawClient pri(port_);
    pri.send("PRI /nowhere HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n");
    const std::string refused = pri.receive(std::chrono::seconds(2));
    EXPECT_EQ(RawClient::status_of(refused), 400) << refused;
    EXPECT_EQ(RawClient::body_of(refused), R"({"detail":"Bad Request"})");
    // Plain chunks are read.
    RawClient c(port_);
    c.send("POST /api/profile HTTP/1.1\r\n" + host() + "X-DEzav-Token: " + token() +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n");
    const std::string answer = c.receive();
    EXPECT_EQ(RawClient::status_of(answer), 400) << answer;
    EXPECT_EQ(RawClient::body_of(answer), R"({"detail":"Profile required"})");
}

// A range beyond a static file's end is refused in the console's JSON form,
// like every other refusal.
TEST_F(ConsoleHostileTest, AnUnsatisfiableRangeOfAStaticFileAnswersJson) {
    for (const char* range : {"bytes=99999999-", "bytes=99999999-100000000"}) {
        auto res = client_->Get("/static/console.css", {{"Range", range}});
        ASSERT_TRUE(res) << range;
        EXPECT_EQ(res->status, 416) << range;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << range;
        EXPECT_EQ(res->get_header_value_count("Content-Type"), 1u) << range;
        EXPECT_EQ(res->body, R"({"detail":"Requested Range Not Satisfiable"})") << range;
    }
    auto part = client_->Get("/static/console.css", {{"Range", "bytes=0-3"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body.size(), 4u);
}

TEST_F(ConsoleHostileTest, JsonNestedVeryDeepIsRefusedAndServingGoesOn) {
    for (const std::size_t depth : {std::size_t{100000}, std::size_t{1000000}}) {
        const std::string body = std::string(depth, '[') + std::string(depth, ']');
        auto res = client_->Post("/api/profile", auth(), body, "application/json");
        ASSERT_TRUE(res) << depth;
        EXPECT_TRUE(res->status == 400 || res->status == 413 || res->status == 500) << res->status;
        auto nested = client_->Post("/api/test-read", auth(), std::string(depth, '{'), "application/json");
        ASSERT_TRUE(nested) << depth;
        EXPECT_GE(nested->status, 400);
    }
    expect_serving();
}

TEST_F(ConsoleHostileTest, MalformedRequestsAreRefusedAndServingGoesOn) {
    const std::string h = host();
    const std::string requests[] = {
        "\r\n\r\n",
        "GARBAGE\r\n\r\n",
        "GET\r\n\r\n",
        "GET /api/status HTTP/9.9\r\n" + h + "\r\n",
        "GET /api/status HTTP/1.1\r\n" + h + "X-Long: " + std::string(70000, 'x') + "\r\n\r\n",
        "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n" + h + "\r\n",
        "POST /api/profile HTTP/1.1\r\n" + h + "Content-Length: -5\r\n\r\n",
        "POST /api/profile HTTP/1.1\r\n" + h + "Content-Length: 99999999999999999999999\r\n\r\n",
        "POST /api/profile HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\nZZZ\r\nabc\r\n0\r\n\r\n",
        "POST /api/profile HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\nab",
        std::string("GET /api/status\0 HTTP/1.1\r\n", 27) + h + "\r\n",
        "GET /%zz%00%ff HTTP/1.1\r\n" + h + "\r\n",
    };
    for (const std::string& request : requests) {
        RawClient c(port_);
        ASSERT_TRUE(c.connected());
        c.send(request);
        c.shutdown_write();
        const std::string answer = c.receive();
        const int status = RawClient::status_of(answer);
        // Refused or not answered at all; never served as a normal request.
        EXPECT_TRUE(status == 0 || status >= 400) << status << " for " << request.substr(0, 60);
        // A refusal says why in the console's JSON form: the guard's
        // {"error": ...}, everything else {"detail": ...}.
        if (status >= 400) {
            try {
                Json body = parse_json(RawClient::body_of(answer));
                const char* key = status == 401 || status == 403 ? "error" : "detail";
                EXPECT_TRUE(body.is_object() && body.contains(key) && body[key].is_string()) << answer;
            } catch (const std::exception&) {
                ADD_FAILURE() << "not JSON: " << answer;
            }
        }
    }
    expect_serving();
}

// A client that sends its request a byte at a time holds one of the
// console's workers for as long as it keeps sending: these go on until the
// ordinary requests have been answered, or for a minute. Each ordinary
// request is meanwhile answered within a bound far below that time, which a
// console that served one request at a time could not meet.
TEST_F(ConsoleHostileTest, ClientsSendingAByteAtATimeDoNotHoldOthersUp) {
    constexpr int kSlow = 4;
    std::mutex mutex;
    std::condition_variable changed;
    int slow_sending = 0;
    bool others_done = false;
    std::atomic<int> slow_ok{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.emplace_back([&] {
            RawClient c(port_);
            const auto dribble = [&c](const std::string& text) {
                for (const char ch : text) {
                    if (!c.send(std::string_view(&ch, 1))) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                return true;
            };
            bool ok = dribble("GET /api/status HTTP/1.1\r\n");
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++slow_sending;
            }
            changed.notify_all();
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (ok && std::chrono::steady_clock::now() < give_up) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (others_done) break;
                }
                ok = dribble("X-Slow: 1\r\n");
            }
            if (ok && dribble(host() + "Connection: close\r\n\r\n") && RawClient::status_of(c.receive()) == 200)
                ++slow_ok;
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return slow_sending == kSlow; }));
    }
    // Meanwhile ordinary clients are answered.
    httplib::Client ordinary("localhost", port_);
    ordinary.set_connection_timeout(10, 0);
    ordinary.set_read_timeout(10, 0);
    for (int i = 0; i < 20; ++i) {
        auto res = ordinary.Get("/api/status");
        if (!res || res->status != 200) {
            ADD_FAILURE() << "request " << i << " was not answered while slow clients were sending";
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        others_done = true;
    }
    for (auto& t : slow) t.join();
    EXPECT_EQ(slow_ok.load(), kSlow);
}

TEST_F(ConsoleHostileTest, StaticFoldersServeNothingOutsideThemselves) {
    const fs::path secret = tmp("secret.txt");
    write_file(secret, "SECRET-CONTENT");
    fs::create_directories(program_ / "shared" / "sub");
    write_file(program_ / "shared" / "sub" / "ok.txt", "shared ok");

    auto ok = get("/shared/sub/ok.txt");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "shared ok");

    const std::string up = "../../../../../../../../" + path_text(secret).substr(1);
    const std::string targets[] = {
        "/shared/../../secret.txt",
        "/static/../../../" + path_text(secret),
        "/shared/" + up,
        "/shared/%2e%2e/%2e%2e/secret.txt",
        "/shared/%2E%2E%2F%2E%2E%2Fsecret.txt",
        "/shared/%252e%252e%252f%252e%252e%252fsecret.txt",
        "/shared/..%2f..%2fsecret.txt",
        "/shared/..%5c..%5csecret.txt",
        "/shared/sub/..%2f..%2f..%2f..%2f..%2f..%2f..%2f..%2f" + path_text(secret).substr(1),
        "/static/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f" + path_text(secret).substr(1),
    };
    for (const std::string& target : targets) {
        RawClient c(port_);
        ASSERT_TRUE(c.connected());
        c.send("GET " + target + " HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n");
        const std::string answer = c.receive();
        EXPECT_EQ(answer.find("SECRET-CONTENT"), std::string::npos) << target;
        EXPECT_NE(RawClient::status_of(answer), 200) << target;
    }
    expect_serving();
}

// A link placed in a served folder that points outside it is not followed
// (the HTTP library's mount points would resolve it); files inside are served.
TEST_F(ConsoleHostileTest, LinksInTheStaticFoldersAreNotFollowedOutside) {
    const fs::path secret = tmp("secret.txt");
    write_file(secret, "SECRET-CONTENT");
    fs::create_symlink(secret, program_ / "shared" / "escape.txt");
    fs::create_directory_symlink(tmp(), program_ / "shared" / "escape_dir");
    for (const std::string target : {"/shared/escape.txt", "/shared/escape_dir/secret.txt"}) {
        auto res = get(target);
        ASSERT_TRUE(res) << target;
        EXPECT_EQ(res->body.find("SECRET-CONTENT"), std::string::npos) << target;
        EXPECT_NE(res->status, 200) << target;
    }
    write_file(program_ / "shared" / "inside.txt", "INSIDE");
    auto inside = get("/shared/inside.txt");
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->status, 200);
    EXPECT_EQ(inside->body, "INSIDE");
}

// Fifty clients poll the status, each request on a connection of its own,
// while a watcher rewrites it ten times a second: every answer is whole and
// no connection overflowed the listen queue (whose client would have waited
// for its kernel to retry a second later).
TEST_F(ConsoleHostileTest, FiftyClientsPollTheStatusWhileTheWatcherHeartbeats) {
    std::atomic<bool> stop{false};
    put_state("WATCHING");  // the record exists before the first poll
    std::thread watcher([&] {
        int n = 0;
        while (!stop) {
            app::RuntimeStatus s;
            s.state = (n++ % 2) ? "WATCHING" : "QUOTE_FOUND";
            s.last_action = std::string(200, 'w');
            app::write_runtime_status(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    constexpr int kClients = 50;
    constexpr int kEach = 20;
    const long long overflows_before = listen_overflows();
    std::atomic<int> answered{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            httplib::Client client("localhost", port_);
            client.set_read_timeout(60, 0);
            for (int k = 0; k < kEach; ++k) {
                auto res = client.Get("/api/status");
                if (!res || res->status != 200) {
                    ++bad;
                    continue;
                }
                try {
                    const Json body = parse_json(res->body);
                    const std::string state = body.value("state", "");
                    if (state != "WATCHING" && state != "QUOTE_FOUND") ++bad;
                } catch (const std::exception&) {
                    ++bad;
                }
                ++answered;
            }
        });
    }
    for (auto& t : clients) t.join();
    stop = true;
    watcher.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(answered.load(), kClients * kEach);
    const long long overflows_after = listen_overflows();
    ASSERT_GE(overflows_before, 0) << "/proc/net/netstat cannot be read";
    EXPECT_EQ(overflows_after - overflows_before, 0)
        << "connections overflowed the listen queue"
        << (g_private_network ? "" : " (shared network namespace: another program may have caused them)");
}

}  // namespace
}  // namespace qv::testing
