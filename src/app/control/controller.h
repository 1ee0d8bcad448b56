#pragma once
// Watcher control: the checks a saved profile must pass before a watcher may
// run (preflight), and the watcher as a child process of the console: start,
// stop, and whether the watcher a status record names is still running.
//
// The console keeps one WatcherController for its whole life and calls it
// from its request handlers, its shutdown and the policy poller's thread:
//
//   auto children = platform::make_system_child_process_api();
//   app::WatcherController controller(desktop, *children);
//   auto running = [&controller](const app::RuntimeStatus& s) { return controller.watcher_running(s); };
//   auto hold = [&controller](const std::function<void()>& f) { controller.while_no_start(f); };
//   app::set_poller_hooks({[&controller] { controller.stop_watcher(); }, &clock, running, hold});
//   ... POST /api/start -> controller.start_watcher_subprocess()
//   ... POST /api/stop  -> controller.stop_watcher()
//   ... shutdown        -> controller.stop_watcher(0.5, /*audit=*/false)
//   ... workbook list   -> controller.list_open_workbooks()
//   ... profile guard   -> controller.watcher_running(status)
//
// Both objects must outlive every thread that calls them (on Linux the child
// process object also ties the watcher's life to its own).
//
// Every expected outcome is a PreflightResult, never an error. Starts, stops
// and failed starts are published in the runtime-status record and appended
// to the audit trail as "STATUS" records.
//
// A process id counts as our watcher only when it can be identified as one:
// a child this controller started that has not ended, or else another live
// process running this program's own executable in the watcher role (its
// command line holds "--run-profile") that was not made after the status
// record naming it (where the system tells when a process was made). The
// console's own process, another console, and any other process that
// happens to hold the recorded id (ids are reused, and the status file
// outlives the watcher) is neither stopped nor allowed to block a start.
//
// Starts run one at a time; a stop waits for a start in progress, so that it
// sees the new child's id. Stops may run side by side.


#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>

#include "app/records/profile.h"
#include "app/records/runtime_status.h"
#include "base/value.h"
#include "platform/child_process.h"
#include "platform/desktop.h"

namespace qv::excel {
class ExcelBridge;
}

namespace qv::config {
struct Config;
}

namespace qv::app {

// The outcome of a preflight, a start or a stop.
struct PreflightResult {
    bool ok = false;
    std::string message = "";

    bool operator==(const PreflightResult&) const = default;
};

// The pause after the spawn before the child's early exit is checked.
inline constexpr double START_CHECK_SECONDS = 0.2;
// The step of the soft wait for the watcher to exit.
inline constexpr double STOP_POLL_SECONDS = 0.2;
// How long a terminated watcher may take to end before it is killed.
inline constexpr double TERMINATE_WAIT_SECONDS = 3.0;
// Appended to the start message when the child could not be tied to the console's life.
inline constexpr const char* JOB_UNAVAILABLE_SUFFIX = " \xC2\xB7 console-close kill unavailable";
// The watcher's command-line switch.
inline constexpr const char* RUN_PROFILE_FLAG = "--run-profile";

// "SENT", "DONE", "ERROR", "STOPPED": states that never block a start by
// themselves. (A "SENT" status of a loop-mode watcher that is still running
// does block it; see WatcherController::watcher_running.)
bool is_controller_idle_state(const std::string& state);

class WatcherController {
public:
    WatcherController(platform::Desktop& desktop, platform::ChildProcessApi& children);
    WatcherController(const WatcherController&) = delete;
    WatcherController& operator=(const WatcherController&) = delete;

    // Checks the profile against the machine, first failure wins: profile
    // validation, administrator's signature (and the enabled-flag sync),
    // the device's enabled flag, configuration, the Excel workbook ("excel"
    // decision only), the chat source, the send target. ok with "ok" when
    // all pass. Errors other than the checks' own failures propagate.
    PreflightResult preflight(TraderProfile& profile);

    // Starts the watcher: refuses while one is running, clears a stale
    // status, loads and preflights the profile, clears the stop flag, spawns
    // runner_exe (this program when empty) with "--run-profile", checks after
    // 0.2 s that it still runs, records its id and ties it to the console's
    // life. ok with "started pid=<id>" on success.
    PreflightResult start_watcher_subprocess(const std::optional<std::string>& runner_exe = std::nullopt);

    // Stops the watcher: publishes STOPPING, writes the stop flag, waits up to
    // soft_wait_seconds (DEFAULTS.stop_soft_wait_seconds when absent) for the
    // watcher to exit, terminates it (and kills it 3 s later) when it has
    // not, publishes STOPPED and, with audit, appends the "Stopped" record.
    // ok with "stopped", also when nothing was running.
    PreflightResult stop_watcher(std::optional<double> soft_wait_seconds = std::nullopt, bool audit = true);

    // The workbooks open in visible Excel instances as
    // [{"name", "full_name", "sheets"}]; an empty list on any failure.
    Json list_open_workbooks();

    // Whether the id (a JSON value from a status record) names our running
    // watcher, as described at the top of this file; named_at is the
    // record's "heartbeat_at". Never throws.
    bool pid_alive(const Json& pid, const Json& named_at = nullptr);

    // The one answer to "is a watcher running", for the start, the console's
    // profile guard and the policy poller's profile pull: the status names
    // our live watcher and its state is not idle, or is "SENT" (a loop-mode
    // watcher goes on watching after a send). Reads the status when none is
    // given; errors of that read propagate.
    bool watcher_running(const RuntimeStatus& status);
    bool watcher_running();

    // Runs action while holding the lock a start holds, so that no start
    // (its preflight and its launch) runs meanwhile: the policy poller
    // replaces the profile through it. Errors of action propagate.
    void while_no_start(const std::function<void()>& action);

    // The kill-on-close job, created on first use and kept for the
    // controller's life. 0 when the system offers none; PlatformError when
    // creating it fails (nothing is kept then, the next call tries again).
    platform::Handle ensure_watcher_job();
    // Puts a process into the job: true when done, false when no job is
    // available; failures of the platform calls are raised.
    bool assign_watcher_to_job(std::uint32_t pid);

    // For tests: called on a stop's thread when the stop finds a start in
    // progress, just before it waits for that start. Set before any start or
    // stop runs.
    void on_stop_waits_for_start(std::function<void()> hook) { stop_waits_for_start_ = std::move(hook); }

private:
    enum class PidKind { None, Watcher, Ended, Foreign };
    PidKind classify_pid(const Json& pid, const Json& named_at);
    std::optional<PreflightResult> preflight_excel(const TraderProfile& profile, const config::Config& cfg);

    platform::Desktop& desktop_;
    platform::ChildProcessApi& children_;
    std::shared_mutex control_mutex_;  // a start holds it alone, stops share it
    std::mutex job_mutex_;
    platform::Handle watcher_job_ = 0;
    std::function<void()> stop_waits_for_start_;
};

namespace detail {
// The Excel step of the preflight on a bridge the caller made: connect,
// compare the bound workbook with the profile's path, require automatic
// calculation, convert the yield prefix, read the input and P&L cells. A
// failure result, or nothing when the step passed. The bridge's workbook is
// released on every path, also when an error propagates.
std::optional<PreflightResult> preflight_excel_step(excel::ExcelBridge& bridge, const TraderProfile& profile);
}  // namespace detail

}  // namespace qv::app
