#pragma once
// The hand-over between an event that ends the console (Ctrl+C, the console
// window closed, log-off, shut-down) and the console's run. The event's
// handler asks the run to stop. After closing, log-off and shut-down the
// system ends the process as soon as the handler returns, so that handler
// holds on until the run has done its shutdown work (the "Stopped" record,
// the final upload, the watcher's soft stop), within a bound below the
// time the system allows (about 5 s).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qv::web {

// How long a close, log-off or shut-down handler waits for the shutdown work.
constexpr std::chrono::milliseconds CLOSE_EVENT_HOLD{4000};

class StopGate {
public:
    // Clears a request and a finish left by an earlier run.
    void reset();
    // From the event's handler: asks the run to stop, then waits up to
    // `hold` for finish(). True when the work was finished in time (or
    // hold is zero).
    bool request(std::chrono::milliseconds hold = std::chrono::milliseconds(0));
    // From the run's watch thread: waits up to `timeout` for a request; true
    // (and the request taken) when one came.
    bool take_request(std::chrono::milliseconds timeout);
    // From the run: it no longer watches for a request; a take_request
    // waiting now or later returns false at once.
    void stop_taking();
    // From the run: the shutdown work is done, or will not come; a waiting
    // handler returns.
    void finish();

    // For tests: called under the gate's lock each time request() (with
    // true) or take_request() (with false) is about to wait. Set before the
    // gate is shared.
    void on_wait(std::function<void(bool request)> hook) { wait_hook_ = std::move(hook); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
    bool taking_ = true;
    bool finished_ = false;
    std::function<void(bool)> wait_hook_;
};

}  // namespace qv::web
