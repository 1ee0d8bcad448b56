#include "platform/call_watch.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/number.h"

namespace qv::platform {

namespace {

// How long the end of a call waits for a cancellation of it that is still on
// its way: landing later, it would cut short the thread's next call.
constexpr auto kCancelLandingBound = std::chrono::seconds(2);

}  // namespace

CallWatch::CallWatch(double seconds, Hooks hooks) : hooks_(std::move(hooks)), timeout_(seconds) {}

CallWatch::~CallWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void CallWatch::set_timeout(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    timeout_ = seconds;
}

void CallWatch::set_report(Report report) {
    std::lock_guard<std::mutex> lock(mutex_);
    report_ = std::move(report);
}

bool CallWatch::cancelled_here() {
    const ThreadId self = hooks_.current_thread();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = calls_.find(self);
    return it != calls_.end() && it->second.cancelled;
}

void CallWatch::begin(std::optional<double> bound) {
    const ThreadId self = hooks_.current_thread();
    std::lock_guard<std::mutex> lock(mutex_);
    Call& call = calls_[self];
    if (call.depth++ > 0) return;
    call.cancelled = false;
    call.bound = bound ? std::max(0.0, *bound) : timeout_;
    if (!bound && timeout_ <= 0) {
        call.due = Clock::time_point::max();
        return;
    }
    call.due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(call.bound));
    if (!thread_.joinable()) thread_ = std::thread([this] { watch(); });
    wake_.notify_all();
}

void CallWatch::end() {
    const ThreadId self = hooks_.current_thread();
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = calls_.find(self);
    if (it == calls_.end() || --it->second.depth > 0) return;
    landed_.wait_for(lock, kCancelLandingBound, [&] { return !it->second.cancelling; });
    calls_.erase(it);
}

void CallWatch::watch() {
    if (hooks_.enter) hooks_.enter();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
        auto next = Clock::time_point::max();
        const auto now = Clock::now();
        std::vector<std::pair<ThreadId, double>> due;
        for (auto& [thread, call] : calls_) {
            if (call.cancelled) continue;
            if (call.due <= now) {
                call.cancelled = true;
                call.cancelling = true;
                due.emplace_back(thread, call.bound);
            } else if (call.due < next) {
                next = call.due;
            }
        }
        if (!due.empty()) {
            // The backend is asked without the lock: the cancelled thread's
            // message filter takes it to learn of the cancellation.
            Report report = report_;
            lock.unlock();
            for (const auto& [thread, bound] : due) {
                std::string how;
                try {
                    how = hooks_.cancel(thread);
                } catch (const std::exception& e) {
                    how = std::string("cancel failed: ") + e.what();
                }
                if (!report) continue;
                try {
                    report("thread=" + int_text(static_cast<long long>(thread)) + " after=" + float_text(bound) +
                           "s " + how);
                } catch (...) {
                    // a failing report must not end the watch
                }
            }
            lock.lock();
            for (const auto& [thread, bound] : due) {
                auto it = calls_.find(thread);
                if (it != calls_.end()) it->second.cancelling = false;
            }
            landed_.notify_all();
            continue;  // time has passed: look again
        }
        if (next == Clock::time_point::max())
            wake_.wait(lock);
        else
            wake_.wait_until(lock, next);
    }
    lock.unlock();
    if (hooks_.leave) hooks_.leave();
}

}  // namespace qv::platform
