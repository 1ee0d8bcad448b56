#pragma once
// The bound on outgoing automation calls: one entry per thread with a call
// under way, and one watchdog thread that cancels an entry whose time-out has
// passed. How a call is cancelled belongs to the backend (on Windows,
// CoCancelCall and a message for the apartment's message filter); the
// watchdog asks for it without holding its own lock, since the cancelled
// thread's message filter takes that lock to learn of the cancellation.
//
// The last Release of a reference to an object in another process is itself
// a call into that process. A server that has just let a call run out gets
// only a short bound for the releases of its references (release_bound), so a
// caller giving up on a hung server is not held again by every reference it
// drops.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qv::platform {

// How long a release of a reference to a server that has just let a call run
// out may wait for it.
inline constexpr double STALLED_RELEASE_SECONDS = 0.1;

class CallWatch {
public:
    using Clock = std::chrono::steady_clock;
    using ThreadId = std::uint32_t;

    struct Hooks {
        // Cancels the call under way on a thread and says how it went (text
        // for the report). Runs on the watchdog thread, without the lock.
        std::function<std::string(ThreadId)> cancel;
        // The calling thread's id (an id no other living thread has).
        std::function<ThreadId()> current_thread;
        // Run on the watchdog thread when it starts and before it ends.
        std::function<void()> enter;
        std::function<void()> leave;
    };
    // Receives one line per cancelled call: "thread=<id> after=<bound>s
    // <what cancel said>". Runs on the watchdog thread before the call
    // counts as ended, so it has run once the cancelled call has returned.
    using Report = std::function<void(const std::string&)>;

    // seconds <= 0: calls wait for good.
    CallWatch(double seconds, Hooks hooks);
    ~CallWatch();
    CallWatch(const CallWatch&) = delete;
    CallWatch& operator=(const CallWatch&) = delete;

    void set_timeout(double seconds);
    void set_report(Report report);

    // One outgoing call of the calling thread, from construction to
    // destruction, under the watch's time-out or a bound of its own. A call
    // made while another of the same thread is under way (a nested call)
    // runs under the outer call's bound.
    class Scope {
    public:
        explicit Scope(CallWatch& watch, std::optional<double> seconds = std::nullopt) : watch_(watch) {
            watch_.begin(seconds);
        }
        ~Scope() { watch_.end(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        CallWatch& watch_;
    };

    // True once the calling thread's call under way has been cancelled (the
    // message filter asks this).
    bool cancelled_here();

private:
    struct Call {
        Clock::time_point due;
        double bound = 0.0;
        int depth = 0;
        bool cancelled = false;
        bool cancelling = false;  // the watchdog is cancelling it outside the lock
    };

    void begin(std::optional<double> bound);
    void end();
    void watch();

    Hooks hooks_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable landed_;
    std::map<ThreadId, Call> calls_;
    double timeout_;
    Report report_;
    bool done_ = false;
    std::thread thread_;
};

// What the objects reached from one root object share: whether their server
// let the last call run out.
struct CallServer {
    std::atomic<bool> stalled{false};

    // After each call: cancelled by the bound, or answered (even with a failure).
    void answered(bool cancelled) { stalled.store(cancelled); }
    // The bound for releasing a reference to this server: short once it has
    // let a call run out, else the watch's own.
    std::optional<double> release_bound() const {
        return stalled.load() ? std::optional<double>(STALLED_RELEASE_SECONDS) : std::nullopt;
    }
};

}  // namespace qv::platform
