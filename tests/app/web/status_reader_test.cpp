// GET /api/status answers from what it read last while its files are
// unchanged: every change of a file it depends on shows in the next poll,
// even one that keeps the file's size and modification time, and a poll
// never waits for a route that holds the route lock.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/records/paths.h"
#include "app/web/console_fixture.h"
#include "base/files.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

class StatusReaderTest : public ConsoleTest {
protected:
    Json status() {
        auto res = get("/api/status");
        EXPECT_TRUE(res && res->status == 200);
        return res ? body_of(res) : Json();
    }

    // Writes two forms of a record padded to one size: the first now, the
    // second kept for rewrite().
    struct Pair {
        fs::path path;
        std::string first, second;
    };
    static Pair same_size(const fs::path& path, const Json& first, const Json& second) {
        return same_size(path, first.dump(), second.dump());
    }
    static Pair same_size(const fs::path& path, std::string a, std::string b) {
        const std::size_t n = std::max(a.size(), b.size());
        a.resize(n, ' ');
        b.resize(n, ' ');
        std::ofstream(path, std::ios::binary) << a;
        return {path, a, b};
    }
    // Rewrites the file in place (same file, same size) and puts its
    // modification time back.
    static void rewrite(const Pair& p) {
        const auto modified = fs::last_write_time(p.path);
        {
            std::fstream f(p.path, std::ios::in | std::ios::out | std::ios::binary);
            f.write(p.second.data(), static_cast<std::streamsize>(p.second.size()));
        }
        fs::last_write_time(p.path, modified);
    }
    // Puts every file's times well in the past and lets the changes settle,
    // so that the next poll keeps what it reads.
    static void settle(const std::vector<Pair>& pairs) {
        const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
        for (const auto& p : pairs) fs::last_write_time(p.path, long_ago);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
};

TEST_F(StatusReaderTest, EveryFileChangeShowsInTheNextPoll) {
    start_console();
    ASSERT_EQ(status()["device_disabled"], false);  // the identity records exist now

    app::TraderProfile lower;
    lower.profile_name = "desk-a";
    lower.threshold_op = "<=";
    app::TraderProfile higher = lower;
    higher.threshold_op = ">=";
    Json device = parse_json(read_text(app::device_path()));
    Json disabled = device;
    disabled["disabled"] = true;
    device["disabled"] = false;
    const std::vector<Pair> pairs = {
        same_size(app::runtime_status_path(), Json{{"state", "STARTING"}}, Json{{"state", "WATCHING"}}),
        same_size(app::profile_path(), lower.to_dict(), higher.to_dict()),
        same_size(app::device_path(), device, disabled),
        same_size(app::audit_upload_status_path(), Json{{"ok", true}, {"pending", 1}},
                  Json{{"ok", true}, {"pending", 2}}),
    };
    // The signature of the second profile: invalid for the first.
    const std::string signature = app::sign_profile_dict(higher);
    std::string wrong = signature;
    wrong[10] = wrong[10] == 'A' ? 'B' : 'A';
    const Pair signed_pair = same_size(app::profile_signature_path(), wrong, signature);

    settle(pairs);
    Json before = status();
    EXPECT_EQ(before["state"], "STARTING");
    EXPECT_EQ(before["threshold_op"], "<=");
    EXPECT_EQ(before["device_disabled"], false);
    EXPECT_EQ(before["audit_upload"]["pending"], 1);
    EXPECT_EQ(before["authorized"], false);
    EXPECT_EQ(status(), before);  // from what was read

    for (const auto& p : pairs) rewrite(p);
    Json after = status();
    EXPECT_EQ(after["state"], "WATCHING");
    EXPECT_EQ(after["threshold_op"], ">=");
    EXPECT_EQ(after["device_disabled"], true);
    EXPECT_EQ(after["audit_upload"]["pending"], 2);
    EXPECT_EQ(after["authorized"], false);

    settle({signed_pair});
    EXPECT_EQ(status()["authorized"], false);
    rewrite(signed_pair);
    EXPECT_EQ(status()["authorized"], true);

    // A file that goes away is seen too.
    fs::remove(app::runtime_status_path());
    EXPECT_EQ(status()["state"], "STOPPED");
}

TEST_F(StatusReaderTest, PollAnswersWhileASlowRouteHoldsTheRouteLock) {
    std::promise<void> entered, release;
    auto release_future = release.get_future().share();
    web::ConsoleServices s = services();
    s.list_open_workbooks = [&entered, release_future] {
        entered.set_value();
        release_future.wait();
        return Json::array();
    };
    start_console(std::move(s), options());
    put_state("WATCHING");

    auto slow = std::async(std::launch::async, [this] {
        httplib::Client c("localhost", port_);
        c.set_read_timeout(60, 0);
        auto res = c.Get("/api/workbooks");
        return res ? res->status : 0;
    });
    entered.get_future().wait();
    auto poll = std::async(std::launch::async, [this] {
        httplib::Client c("localhost", port_);
        c.set_read_timeout(60, 0);
        auto res = c.Get("/api/status");
        return res ? parse_json(res->body).value("state", "") : std::string();
    });
    const bool answered = poll.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(answered) << "the status poll waited for the slow route";
    EXPECT_EQ(poll.get(), "WATCHING");
    EXPECT_EQ(slow.get(), 200);
}

// The watcher can end without the file changing (killed, crashed): every
// poll asks whether the status names an ended watcher, also while the file
// is unchanged and its record kept, and answers the repaired record at once.
// A failing repair leaves the poll answering the record as it stands.
TEST_F(StatusReaderTest, EveryPollAsksWhetherTheWatcherHasEnded) {
    std::atomic<bool> ended{false};
    std::atomic<bool> repair_fails{false};
    std::atomic<int> asked{0};
    web::ConsoleServices s = services();
    s.clear_ended_watcher = [&](const app::RuntimeStatus& status) {
        ++asked;
        if (!ended || status.state != "WATCHING") return false;
        if (repair_fails) throw OSError("disk full");
        put_state("STOPPED");
        return true;
    };
    start_console(std::move(s), options());
    put_state("WATCHING", 4242);
    settle({Pair{app::runtime_status_path(), "", ""}});
    EXPECT_EQ(status()["state"], "WATCHING");
    EXPECT_EQ(status()["state"], "WATCHING");  // kept, and asked again
    EXPECT_GE(asked.load(), 2);

    ended = true;
    repair_fails = true;
    EXPECT_EQ(status()["state"], "WATCHING");
    repair_fails = false;
    Json answer = status();
    EXPECT_EQ(answer["state"], "STOPPED");
    EXPECT_EQ(answer["watcher_pid"], nullptr);
}

}  // namespace
}  // namespace qv::testing
