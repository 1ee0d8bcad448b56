// The hand-over between an event that ends the console and the console's
// run: a close event's handler must not return (and so let the system end
// the process) before the run's shutdown work is done, yet never for longer
// than its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/web/stop_gate.h"

namespace qv::web {
namespace {

using std::chrono::milliseconds;

TEST(StopGate, ACloseHandlerReturnsOnlyOnceTheShutdownWorkIsDone) {
    StopGate gate;
    std::atomic<bool> work_done{false};
    std::atomic<bool> handler_saw_work_done{false};
    std::atomic<bool> in_time{false};
    // The handler's thread, as the system starts it for the event.
    std::thread handler([&] {
        in_time = gate.request(milliseconds(60000));
        handler_saw_work_done = work_done.load();
    });
    // The run: sees the request, does its shutdown work, then lets go.
    ASSERT_TRUE(gate.take_request(milliseconds(60000)));
    std::this_thread::sleep_for(milliseconds(50));  // work that takes a while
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

// The run's watch for a request sleeps without a time-out; when the run
// stops watching, the wait ends at once, and a close event that comes
// afterwards still waits for the shutdown work.
TEST(StopGate, StopTakingEndsTheWatchAndCloseEventsStillWait) {
    StopGate gate;
    std::atomic<bool> taken{true};
    std::thread watch([&] { taken = gate.take_request(std::chrono::hours(1)); });
    std::this_thread::sleep_for(milliseconds(20));
    gate.stop_taking();
    watch.join();
    EXPECT_FALSE(taken);
    EXPECT_FALSE(gate.take_request(std::chrono::hours(1)));

    std::atomic<bool> in_time{false};
    std::thread handler([&] { in_time = gate.request(milliseconds(60000)); });
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(in_time);
    gate.finish();
    handler.join();
    EXPECT_TRUE(in_time);

    gate.reset();  // a new run watches again
    EXPECT_TRUE(gate.request());
    EXPECT_TRUE(gate.take_request(milliseconds(0)));
}

}  // namespace
}  // namespace qv::web
