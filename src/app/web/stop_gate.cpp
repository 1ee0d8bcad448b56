#include "app/web/stop_gate.h"

namespace qv::web {

void StopGate::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_ = false;
    taking_ = true;
    finished_ = false;
}

bool StopGate::request(std::chrono::milliseconds hold) {
    std::unique_lock<std::mutex> lock(mutex_);
    requested_ = true;
    changed_.notify_all();
    if (hold.count() <= 0) return true;
    const auto done = [this] { return finished_; };
    if (!done() && wait_hook_) wait_hook_(true);
    return changed_.wait_for(lock, hold, done);
}

bool StopGate::take_request(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [this] { return requested_ || !taking_; };
    if (!ready() && wait_hook_) wait_hook_(false);
    if (!changed_.wait_for(lock, timeout, ready) || !taking_) return false;
    requested_ = false;
    return true;
}

void StopGate::stop_taking() {
    std::lock_guard<std::mutex> lock(mutex_);
    taking_ = false;
    changed_.notify_all();
}

void StopGate::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
}

}  // namespace qv::web
