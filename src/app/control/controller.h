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
//   ... status route    -> controller.clear_ended_watcher(status)
//   controller.watch_children();  // the watcher's end, noticed at once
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
//
// A watcher that ends without saying so (killed, crashed) leaves a status
// that still says it runs. The controller is its parent and notices: a child
// it started that has ended while the status still names it as running gets
// the ended record (state "ERROR", how it ended in "last_error", no id) and a
// "STATUS" audit record. A status that names a process that is not our
// running watcher (the watcher of an earlier console that is gone, or an id
// now held by another process) is rewritten as the stale pid record as soon
// as the status route reads it.


#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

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
// How often the child watch looks at the children while one runs.
inline constexpr double CHILD_WATCH_SECONDS = 0.25;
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
    // Ends the child watch, if one runs.
    ~WatcherController();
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

    // One look at the children this controller started: each that has ended
    // while the status still names it in a state other than "STOPPED",
    // "ERROR" or "DONE" (or in "SENT", unless it ended with exit code 0, as
    // a one-shot watcher does after its send) gets the ended record and its
    // audit record. Waits for starts and stops in progress. Errors of the
    // status, identity and audit files propagate.
    void note_ended_watchers();
    // Starts a thread that calls note_ended_watchers every interval_seconds
    // while a child of this controller runs (and sleeps while none does),
    // until the controller ends. Its errors are written to standard error.
    void watch_children(double interval_seconds = CHILD_WATCH_SECONDS);

    // Whether the status says a watcher runs (its state is not "STOPPED",
    // "ERROR", "DONE" or "SENT") while the id it names is not our running
    // watcher. Cheap enough for every status poll: for our own child one
    // question about it, for another process one look at its executable
    // once it has been identified. Never throws.
    bool names_ended_watcher(const RuntimeStatus& status);
    // When names_ended_watcher holds, and no start or stop is in progress,
    // reads the status again and, if it still names an ended watcher,
    // rewrites it as the stale pid record. True when it wrote. Errors of
    // the status file propagate.
    bool clear_ended_watcher(const RuntimeStatus& status);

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
    // classify_pid, after the first full look at a process that is not our
    // child only a look at its executable.
    bool alive_cheaply(const Json& pid, const Json& named_at);
    // The stale STARTING or stale pid record, when the status calls for one
    // (start step 3). Caller holds the control lock.
    void clear_stale(const RuntimeStatus& current, PidKind kind);
    void record_ended(const RuntimeStatus& current, std::uint32_t pid, const std::optional<platform::ChildExit>& how);
    void watch_loop(double interval_seconds);
    std::optional<PreflightResult> preflight_excel(const TraderProfile& profile, const config::Config& cfg);

    platform::Desktop& desktop_;
    platform::ChildProcessApi& children_;
    std::shared_mutex control_mutex_;  // a start holds it alone, stops share it
    std::mutex job_mutex_;
    platform::Handle watcher_job_ = 0;
    std::function<void()> stop_waits_for_start_;

    // The children this controller started, while they run, and the watch.
    std::mutex watch_mutex_;
    std::condition_variable watch_changed_;
    std::set<std::uint32_t> watched_;
    bool watch_quit_ = false;
    std::thread watch_thread_;

    // A process that is not our child, identified as a watcher once: its id
    // and executable.
    std::mutex known_mutex_;
    std::optional<std::pair<std::uint32_t, std::string>> known_watcher_;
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
