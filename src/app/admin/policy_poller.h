#pragma once
// The policy poller: one background thread of the console that pulls the
// administrator-approved profile while the watcher is idle, keeps the
// device's enabled flag in step with the server, and stops a running
// watcher that may no longer run.

#include <functional>
#include <optional>
#include <string>

namespace qv {
class Clock;
}

namespace qv::app {

struct RuntimeStatus;

// What the poller needs from the rest of the console.
struct PollerHooks {
    // Stops the watcher with the default soft wait and its own audit record
    // (watcher control). The result is not examined.
    std::function<void()> stop_watcher;
    // The clock of the waits between cycles; the system clock when null.
    Clock* clock = nullptr;
    // Watcher control's answer whether the watcher a status names is running
    // (a "SENT" status of a live loop-mode watcher is). The pull replaces no
    // profile while it says so; when empty, the state alone decides.
    std::function<bool(const RuntimeStatus&)> watcher_running;
    // Runs the given action while holding watcher control's lock as a start
    // does, so that no start (its preflight and its launch) runs meanwhile;
    // the action's errors propagate. The pull replaces or withdraws the
    // profile only through it. When empty, the action runs directly.
    std::function<void(const std::function<void()>&)> hold_control;
};

void set_poller_hooks(PollerHooks hooks);

// The runtime states in which the profile may be replaced / the watcher is examined.
bool is_idle_state(const std::string& state);
bool is_running_state(const std::string& state);

// The reason to stop the running watcher, or nullopt. Every error becomes
// the reason, except a failed policy request (logged; the saved flag and
// the local signature decide).
std::optional<std::string> check_policy_or_stop();

// One pull of the approved profile while the watcher is idle (an idle state,
// and no running watcher by the hook's answer); the outcome goes to the last
// pull result. The pulled profile is stored under watcher control's lock,
// after a second look that no watcher was started during the request.
void try_pull_approved_profile();

// One cycle's work after the wait: pull, enabled sync, and while the watcher
// runs the check, the audit record and the stop. Errors of the pull and the
// sync are logged; the stop is attempted even when its audit record fails.
void poll_cycle();

// Starts the "policy-poller" thread unless one is alive. The thread runs a
// first pull and sync at once, then one cycle after every period; an error
// in a cycle is logged at error level and the next cycle runs.
void start_policy_poller();

// Asks the thread to end and waits for it (console shutdown). Safe to call
// when no thread runs.
void stop_policy_poller();

bool policy_poller_alive();

}  // namespace qv::app
