// GET /api/history: the KPI rows kept between requests, served without the
// route lock.

#include <fstream>
#include <future>
#include <memory>

#include "app/records/kpi.h"
#include "app/records/paths.h"
#include "app/web/console_fixture.h"

namespace qv::testing {
namespace {

using HistoryRouteTest = ConsoleTest;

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
    std::string text;
    for (int i = 0; i < 6000; ++i) {
        text += app::audit_line(Json{{"event_id", "id-" + std::to_string(i)},
                                     {"event", "STATUS"},
                                     {"event_detail", "(09:03:07) Message Sent: 26-5 12 5억 매도"},
                                     {"detail", {{"total_ms", i}, {"last_quote", "26-5 12+"}}}}) +
                "\n";
    }
    std::ofstream(app::audit_path(), std::ios::app | std::ios::binary) << text;
    const std::string many = history();
    EXPECT_GT(many.size(), 1000000u);
    EXPECT_EQ(many, expected());
}

// A history request that is still reading holds up no control route.
TEST_F(HistoryRouteTest, AStopAnswersWhileAHistoryRequestIsUnderWay) {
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

    auto history = std::async(std::launch::async, [this] {
        httplib::Client c("localhost", port_);
        c.set_read_timeout(60, 0);
        auto res = c.Get("/api/history");
        return res ? res->body : std::string();
    });
    hold->entered.get_future().wait();
    auto stop = std::async(std::launch::async, [this] {
        httplib::Client c("localhost", port_);
        c.set_read_timeout(60, 0);
        auto res = c.Post("/api/stop", auth(), "{}", "application/json");
        return res ? res->status : 0;
    });
    const bool answered = stop.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    hold->release.set_value();
    EXPECT_TRUE(answered) << "the stop waited for the history request";
    EXPECT_EQ(stop.get(), 200);
    EXPECT_EQ(parse_json(history.get())["rows"].size(), 1u);
    EXPECT_EQ(control_.stop_calls().size(), 1u);
}

}  // namespace
}  // namespace qv::testing
