// The bound on outgoing automation calls, with a stand-in runtime whose calls
// wait for an answer that never comes until the watch cancels them, as calls
// into a hung Excel do.

#include "platform/call_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv::platform {
namespace {

using ThreadId = CallWatch::ThreadId;

// Generous: only a broken watch ever waits this long.
constexpr auto kSuiteBound = std::chrono::seconds(30);

// An id each thread draws once (the system reuses its own thread ids).
ThreadId this_thread_id() {
    static std::atomic<ThreadId> next{100};
    thread_local const ThreadId id = next++;
    return id;
}

class CallWatchTest : public ::testing::Test {
protected:
    // The runtime's side of a cancellation: the thread's wait for the answer ends.
    std::string cancel(ThreadId thread) {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_.insert(thread);
        changed_.notify_all();
        return "cancelled";
    }

    // A call whose server never answers: waits until the watch cancels it.
    // False when it was never cancelled.
    bool hung_call(CallWatch& watch, std::optional<double> bound = std::nullopt) {
        CallWatch::Scope call(watch, bound);
        std::unique_lock<std::mutex> lock(mutex_);
        const bool ended =
            changed_.wait_for(lock, kSuiteBound, [&] { return cancelled_.erase(this_thread_id()) > 0; });
        lock.unlock();
        return ended && watch.cancelled_here();
    }

    CallWatch::Hooks hooks() {
        CallWatch::Hooks h;
        h.cancel = [this](ThreadId t) { return cancel(t); };
        h.current_thread = this_thread_id;
        return h;
    }

    void record_reports(CallWatch& watch) {
        watch.set_report([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            reports_.push_back(line);
        });
    }
    std::vector<std::string> reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    std::string thread_field() const { return "thread=" + std::to_string(this_thread_id()); }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<ThreadId> cancelled_;
    std::vector<std::string> reports_;
};

TEST_F(CallWatchTest, ACallPastItsBoundIsCancelledAndReportedBeforeItReturns) {
    CallWatch watch(0.05, hooks());
    // The report is held until the test lets it go: meanwhile the cancelled
    // call must not return.
    bool reporting = false;
    bool let_go = false;
    bool returned = false;
    bool call_cancelled = false;
    watch.set_report([&](const std::string& line) {
        std::unique_lock<std::mutex> lock(mutex_);
        reports_.push_back(line);
        reporting = true;
        changed_.notify_all();
        changed_.wait_for(lock, kSuiteBound, [&] { return let_go; });
    });
    std::thread caller([&] {
        const bool cancelled = hung_call(watch);
        std::lock_guard<std::mutex> lock(mutex_);
        call_cancelled = cancelled;
        returned = true;
        changed_.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, kSuiteBound, [&] { return reporting; }));
        // Time enough for a call that does not wait for its report to be back.
        EXPECT_FALSE(changed_.wait_for(lock, std::chrono::milliseconds(500), [&] { return returned; }))
            << "the cancelled call returned before its report was made";
        let_go = true;
        changed_.notify_all();
    }
    caller.join();
    EXPECT_TRUE(call_cancelled);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_NE(reports()[0].find(" after=0.05s cancelled"), std::string::npos) << reports()[0];

    // The report line names the thread; the next call of a thread starts afresh.
    ASSERT_TRUE(hung_call(watch));
    EXPECT_FALSE(watch.cancelled_here());
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(reports()[1], thread_field() + " after=0.05s cancelled");

    // A call that answers in time is left alone.
    watch.set_timeout(3600.0);
    { CallWatch::Scope answered(watch); }
    EXPECT_EQ(reports().size(), 2u);
}

TEST_F(CallWatchTest, TheRuntimeIsAskedToCancelWithoutTheWatchsLock) {
    // On Windows the cancelled thread's message filter asks the watch whether
    // its call was cancelled while the cancellation is under way; holding the
    // watch's lock then would leave both waiting on each other.
    bool asking = false;
    bool answered = false;
    CallWatch::Hooks h = hooks();
    h.cancel = [&](ThreadId) {
        std::unique_lock<std::mutex> lock(mutex_);
        asking = true;
        changed_.notify_all();
        return changed_.wait_for(lock, kSuiteBound, [&] { return answered; }) ? std::string("filter answered")
                                                                              : std::string("filter never answered");
    };
    CallWatch watch(0.05, h);
    record_reports(watch);
    {
        CallWatch::Scope call(watch);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ASSERT_TRUE(changed_.wait_for(lock, kSuiteBound, [&] { return asking; }));
        }
        EXPECT_TRUE(watch.cancelled_here());  // the message filter's question
        std::lock_guard<std::mutex> lock(mutex_);
        answered = true;
        changed_.notify_all();
    }
    EXPECT_EQ(reports(), std::vector<std::string>{thread_field() + " after=0.05s filter answered"});
}

TEST_F(CallWatchTest, ReleasesToAServerThatLetACallRunOutGetAShortBound) {
    // The watch's own bound is long: a release still waits on a server that
    // answered its last call, but not for long on one that let it run out.
    CallWatch watch(0.5, hooks());
    record_reports(watch);
    CallServer server;
    EXPECT_EQ(server.release_bound(), std::nullopt);
    server.answered(true);
    ASSERT_EQ(server.release_bound(), std::optional<double>(STALLED_RELEASE_SECONDS));
    ASSERT_TRUE(hung_call(watch, server.release_bound()));
    server.answered(false);
    ASSERT_TRUE(hung_call(watch, server.release_bound()));
    EXPECT_EQ(reports(), (std::vector<std::string>{thread_field() + " after=0.1s cancelled",
                                                   thread_field() + " after=0.5s cancelled"}));
}

TEST_F(CallWatchTest, TheWatchdogThreadEntersAndLeavesItsOwnApartment) {
    std::vector<std::string> seen;
    CallWatch::Hooks h = hooks();
    h.enter = [&] { seen.push_back("enter"); };
    h.leave = [&] { seen.push_back("leave"); };
    h.cancel = [&](ThreadId t) {
        seen.push_back("cancel");
        return cancel(t);
    };
    {
        CallWatch watch(0.05, h);
        ASSERT_TRUE(hung_call(watch));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"enter", "cancel", "leave"}));
}

}  // namespace
}  // namespace qv::platform
