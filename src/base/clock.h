#pragma once
// Time as a seam: every wait and every time stamp goes through a Clock so
// tests can run on a VirtualClock that never sleeps for real.

#include <functional>
#include <mutex>
#include <string>

namespace qv {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds on a clock that never goes back (origin unspecified).
    virtual double monotonic() = 0;
    // Seconds since the Unix epoch (UTC).
    virtual double wall() = 0;
    // Waits the given number of seconds (nothing for <= 0).
    virtual void sleep(double seconds) = 0;
    // The same, ending on time rather than whenever the system next wakes
    // the thread: for the fixed pauses on a reply's way out, where a late
    // wake-up is a late reply. A clock may spend its last moment busy.
    virtual void sleep_exact(double seconds) { sleep(seconds); }

    // Waits until done() is true or timeout seconds have passed, checking
    // every `poll` seconds through sleep(). Returns done()'s last answer.
    bool wait_until(const std::function<bool()>& done, double timeout, double poll = 0.05);
};

// The real clocks.
class SystemClock : public Clock {
public:
    double monotonic() override;
    double wall() override;
    void sleep(double seconds) override;
    // Sleeps until just before the end, then waits out the rest busy.
    void sleep_exact(double seconds) override;
};

// The process-wide SystemClock.
Clock& system_clock();

// A clock for tests: time stands still until advanced; sleep() advances it
// at once. Safe to share between threads.
class VirtualClock : public Clock {
public:
    explicit VirtualClock(double wall_start = 1700000000.0, double monotonic_start = 1000.0);

    double monotonic() override;
    double wall() override;
    // Advances both clocks by seconds (if positive) and returns at once.
    void sleep(double seconds) override;

    // Moves both clocks forward by seconds.
    void advance(double seconds);
    // Sets the wall clock (the monotonic clock is left alone).
    void set_wall(double epoch_seconds);
    // Number of sleep() calls so far, and their total length.
    int sleeps() const;
    double slept() const;
    // Calls hook after every sleep() (after the time has moved), outside the
    // clock's lock; lets a test act "while" the code under test waits.
    void on_sleep(std::function<void()> hook);

private:
    mutable std::mutex mutex_;
    double wall_;
    double monotonic_;
    int sleeps_ = 0;
    double slept_ = 0.0;
    std::function<void()> hook_;
};

// Formats epoch seconds as local time with a strftime format.
std::string format_local_time(double epoch_seconds, const char* strftime_format);
// Formats epoch seconds as UTC with a strftime format.
std::string format_utc_time(double epoch_seconds, const char* strftime_format);

// ISO-8601 local time with the local UTC offset, seconds precision:
// "2026-12-17T11:07:02+01:00" (datetime.now().astimezone().isoformat(timespec="seconds")).
std::string iso_local(double epoch_seconds);
// ISO-8601 UTC, seconds precision: "2026-12-17T10:07:02+00:00".
std::string iso_utc(double epoch_seconds);

}  // namespace qv
