// The hand-over between an event that ends the console and the console's
// run: a close event's handler must not return (and so let the system end
// the process) before the run's shutdown work is done, yet never for longer
// than its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/web/stop_gate.h"

namespace qv::web {
namespace {

using std::chrono::milliseconds;

// Which of the gate's waits have begun: a handler's (request) and the run's
// (take_request).
class Waits {
public:
    explicit Waits(StopGate& gate) {
        gate.on_wait([this](bool request) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++(request ? handlers_ : runs_);
            changed_.notify_all();
        });
    }
    // Whether `n` handlers (or runs) have begun to wait, within the suite's
    // usual bound.
    bool handlers(int n) { return reach(handlers_, n); }
    bool runs(int n) { return reach(runs_, n); }

private:
    bool reach(const int& count, int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    int handlers_ = 0;
    int runs_ = 0;
};

TEST(StopGate, ACloseHandlerReturnsOnlyOnceTheShutdownWorkIsDone) {
    StopGate gate;
    Waits waits(gate);
    std::atomic<bool> work_done{false};
    std::atomic<bool> handler_saw_work_done{false};
    std::atomic<bool> in_time{false};
    // The handler's thread, as the system starts it for the event.
    std::thread handler([&] {
        in_time = gate.request(milliseconds(60000));
        handler_saw_work_done = work_done.load();
    });
    // The run: sees the request, does its shutdown work while the handler
    // waits, then lets go.
    EXPECT_TRUE(gate.take_request(milliseconds(60000)));
    EXPECT_TRUE(waits.handlers(1)) << "the handler does not wait for the shutdown work";
    work_done = true;
    gate.finish();
    handler.join();
    EXPECT_TRUE(in_time);
    EXPECT_TRUE(handler_saw_work_done);
}

TEST(StopGate, TheWaitIsBoundedAndCtrlCDoesNotWait) {
    StopGate gate;
    // The shutdown work never reports: the handler gives up at its bound.
    EXPECT_FALSE(gate.request(milliseconds(20)));
    EXPECT_TRUE(gate.take_request(milliseconds(0)));
    EXPECT_FALSE(gate.take_request(milliseconds(0)));  // taken once

    // Ctrl+C: only the request, no wait.
    EXPECT_TRUE(gate.request());
    EXPECT_TRUE(gate.take_request(milliseconds(0)));

    // Work already done (the run ended first): a late close event returns at
    // once; a new run clears that.
    gate.finish();
    EXPECT_TRUE(gate.request(milliseconds(60000)));
    gate.reset();
    EXPECT_FALSE(gate.take_request(milliseconds(0)));
    EXPECT_FALSE(gate.request(milliseconds(1)));
}

// The run's watch for a request sleeps without a time-out to speak of; when
// the run stops watching, the wait ends at once, and a close event that
// comes afterwards still waits for the shutdown work.
TEST(StopGate, StopTakingEndsTheWatchAndCloseEventsStillWait) {
    StopGate gate;
    Waits waits(gate);
    std::promise<bool> taken;
    std::future<bool> watch_ended = taken.get_future();
    std::thread watch([&] { taken.set_value(gate.take_request(std::chrono::minutes(2))); });
    EXPECT_TRUE(waits.runs(1));
    gate.stop_taking();
    EXPECT_EQ(watch_ended.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "stop_taking() did not end the watch's wait";
    watch.join();
    EXPECT_FALSE(watch_ended.get());
    EXPECT_FALSE(gate.take_request(std::chrono::hours(1)));

    std::atomic<bool> in_time{false};
    std::atomic<bool> returned{false};
    std::thread handler([&] {
        in_time = gate.request(milliseconds(60000));
        returned = true;
    });
    EXPECT_TRUE(waits.handlers(1)) << "the handler does not wait for the shutdown work";
    EXPECT_FALSE(returned);
    gate.finish();
    handler.join();
    EXPECT_TRUE(in_time);

    gate.reset();  // a new run watches again
    EXPECT_TRUE(gate.request());
    EXPECT_TRUE(gate.take_request(milliseconds(0)));
}

}  // namespace
}  // namespace qv::web
