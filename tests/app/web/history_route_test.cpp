// GET /api/history: the KPI rows kept between requests, served without the
// route lock.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/records/kpi.h"
#include "app/records/paths.h"
#include "app/web/console_fixture.h"
#include "base/text.h"
#include "support/raw_client.h"

namespace qv::testing {
namespace {

using HistoryRouteTest = ConsoleTest;

// Appends `count` KPI records at once, each row about 250 bytes.
void append_sent(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += app::audit_line(Json{{"event_id", "id-" + std::to_string(i)},
                                     {"event", "STATUS"},
                                     {"event_detail", "(09:03:07) Message Sent: 26-5 12 5억 매도"},
                                     {"detail", {{"total_ms", i}, {"last_quote", "26-5 12+"}}}}) +
                "\n";
    }
    std::ofstream(app::audit_path(), std::ios::app | std::ios::binary) << text;
}

TEST_F(HistoryRouteTest, AnswersEveryRowNewestFirstAsTheTrailGrows) {
    start_console();
    auto sent = [](int ms) { app::append_audit("STATUS", {.detail = Json{{"total_ms", ms}, {"last_quote", "26-5 12+"}}}); };
    auto history = [this] {
        auto res = get("/api/history");
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        return res->body;
    };
    auto expected = [] { return dump_compact(Json{{"rows", app::list_kpi_history()}}); };
    EXPECT_EQ(history(), R"({"rows":[]})");
    sent(1500);
    sent(2500);
    EXPECT_EQ(history(), expected());
    EXPECT_EQ(history(), expected());
    sent(3500);
    const Json rows = parse_json(history())["rows"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["total_s"], 3.5);
    EXPECT_EQ(rows[2]["total_s"], 1.5);

    // Many rows at once: an answer of several kept pieces.
    append_sent(6000);
    const std::string many = history();
    EXPECT_GT(many.size(), 1000000u);
    EXPECT_EQ(many, expected());
}

// One header of a raw answer (names in any case), or nothing.
std::optional<std::string> header_of(const std::string& answer, std::string name) {
    std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    };
    const std::string wanted = "\r\n" + lower(name) + ":";
    const std::size_t at = lower(head).find(wanted);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + wanted.size();
    return strip(head.substr(from, head.find("\r\n", from) - from));
}

// Requests that pile up hold no more than a few workers: a control route
// answers at once however many history requests are in flight, and those
// that cannot be served now are told to come back.
TEST_F(HistoryRouteTest, AStopAnswersWhileHistoryRequestsPileUp) {
    struct Hold {
        std::promise<void> entered, release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> first{true};
    };
    auto hold = std::make_shared<Hold>();
    web::ConsoleOptions o = options();
    o.on_history_read = [hold] {
        if (!hold->first.exchange(false)) return;
        hold->entered.set_value();
        hold->released.wait();
    };
    start_console(o);
    app::append_audit("STATUS", {.detail = Json{{"total_ms", 1200}}});

    struct Answer {
        int status = 0;
        std::string body, retry_after;
    };
    constexpr int IN_FLIGHT = 16;
    std::vector<std::future<Answer>> histories;
    for (int i = 0; i < IN_FLIGHT; ++i) {
        histories.push_back(std::async(std::launch::async, [this] {
            httplib::Client c("localhost", port_);
            c.set_read_timeout(60, 0);
            auto res = c.Get("/api/history");
            if (!res) return Answer{};
            return Answer{res->status, res->body, res->get_header_value("Retry-After")};
        }));
    }
    hold->entered.get_future().wait();
    auto stop = std::async(std::launch::async, [this] {
        httplib::Client c("localhost", port_);
        c.set_read_timeout(60, 0);
        auto res = c.Post("/api/stop", auth(), "{}", "application/json");
        return res ? res->status : 0;
    });
    const bool answered = stop.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    // Every request beyond the few that hold a worker is answered while the
    // read is still held.
    auto answered_now = [&] {
        return std::count_if(histories.begin(), histories.end(), [](const std::future<Answer>& h) {
            return h.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answered_now() < IN_FLIGHT - 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto refused = answered_now();
    hold->release.set_value();
    EXPECT_TRUE(answered) << "the stop waited for the history requests";
    EXPECT_EQ(stop.get(), 200);
    EXPECT_EQ(control_.stop_calls().size(), 1u);
    EXPECT_EQ(refused, IN_FLIGHT - 2) << "requests answered while the first read was held";
    int served = 0;
    for (auto& h : histories) {
        const Answer a = h.get();
        if (a.status == 200) {
            ++served;
            EXPECT_EQ(parse_json(a.body)["rows"].size(), 1u);
        } else {
            EXPECT_EQ(a.status, 503);
            EXPECT_EQ(a.body, R"({"detail":"The history is busy; try again shortly"})");
            EXPECT_EQ(a.retry_after, "1");
        }
    }
    EXPECT_EQ(served, 2);
    // Once they are done, history requests are served again.
    EXPECT_EQ(get("/api/history")->status, 200);
}

// The answer is one JSON document: whatever range a request asks for, it
// gets the whole document, never a part of it or a length past its end.
TEST_F(HistoryRouteTest, AnyRangeIsAnsweredWithTheWholeDocument) {
    start_console();
    append_sent(5);
    const std::string whole = dump_compact(Json{{"rows", app::list_kpi_history()}});
    for (const char* range : {"bytes=99999-", "bytes=99999-100000", "bytes=0-1,5-6", "bytes=3-9", "bytes=-5"}) {
        RawClient c(port_);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send("GET /api/history HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                           "\r\nRange: " + range + "\r\n\r\n"));
        const std::string answer = c.receive(std::chrono::seconds(10), true);
        EXPECT_EQ(RawClient::status_of(answer), 200) << range;
        EXPECT_EQ(header_of(answer, "Content-Range"), std::nullopt) << range;
        EXPECT_EQ(header_of(answer, "Content-Length"), std::to_string(whole.size())) << range;
        EXPECT_EQ(header_of(answer, "Content-Type"), "application/json") << range;
        EXPECT_EQ(RawClient::body_of(answer), whole) << range;
    }
}

// The answer carries a strong entity tag that changes with the rows; a
// request naming the current tag is answered 304 without a body, and a
// console started again never answers a tag of its run before.
TEST_F(HistoryRouteTest, AnEntityTagNamesTheRowsUntilTheyChange) {
    start_console();
    app::append_audit("STATUS", {.detail = Json{{"total_ms", 1500}}});
    auto first = get("/api/history");
    ASSERT_EQ(first->status, 200);
    const std::string tag = first->get_header_value("ETag");
    ASSERT_GE(tag.size(), 3u);
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    EXPECT_EQ(first->get_header_value("Cache-Control"), "no-store");

    for (const std::string& names : {tag, "W/" + tag, "\"other\", " + tag, std::string("*")}) {
        auto again = get("/api/history", {{"If-None-Match", names}});
        ASSERT_TRUE(again) << names;
        EXPECT_EQ(again->status, 304) << names;
        EXPECT_EQ(again->body, "") << names;
        EXPECT_EQ(again->get_header_value("ETag"), tag) << names;
        EXPECT_EQ(again->get_header_value("Cache-Control"), "no-store") << names;
    }
    auto other = get("/api/history", {{"If-None-Match", "\"other\""}});
    EXPECT_EQ(other->status, 200);
    EXPECT_EQ(other->body, first->body);
    EXPECT_EQ(other->get_header_value("ETag"), tag);

    app::append_audit("STATUS", {.detail = Json{{"total_ms", 2500}}});
    auto changed = get("/api/history", {{"If-None-Match", tag}});
    ASSERT_EQ(changed->status, 200);
    EXPECT_EQ(parse_json(changed->body)["rows"].size(), 2u);
    const std::string changed_tag = changed->get_header_value("ETag");
    EXPECT_NE(changed_tag, tag);
    EXPECT_EQ(get("/api/history", {{"If-None-Match", changed_tag}})->status, 304);

    // The same trail, a new run: the tags of the last run name nothing.
    stop_console();
    start_console();
    auto restarted = get("/api/history", {{"If-None-Match", changed_tag}});
    EXPECT_EQ(restarted->status, 200);
    EXPECT_EQ(restarted->body, changed->body);
    EXPECT_NE(restarted->get_header_value("ETag"), changed_tag);
    EXPECT_NE(restarted->get_header_value("ETag"), tag);
}

// A client that pauses while it reads a large answer still gets all of it.
TEST_F(HistoryRouteTest, ASlowReaderGetsTheWholeAnswer) {
    start_console();
    append_sent(40000);  // about 10 MB: more than the two ends' socket buffers hold
    const std::string whole = dump_compact(Json{{"rows", app::list_kpi_history()}});
    ASSERT_GT(whole.size(), 8u << 20);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;  // set before connecting: no window grows past it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET /api/history HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string got;
    auto read_some = [&](std::size_t until_size, std::chrono::seconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        char buf[16384];
        while (got.size() < until_size && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            got.append(buf, static_cast<std::size_t>(n));
        }
    };
    read_some(64 * 1024, std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::seconds(7));  // longer than the library's default time-out
    read_some(std::string::npos, std::chrono::seconds(60));
    ::close(fd);
    EXPECT_EQ(RawClient::status_of(got), 200);
    const std::string body = RawClient::body_of(got);
    EXPECT_EQ(body.size(), whole.size());
    EXPECT_TRUE(body == whole) << "the answer was cut short";
}

}  // namespace
}  // namespace qv::testing
