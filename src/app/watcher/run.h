#pragma once
// The watcher's whole run: start-up from the saved profile, the poll loop
// over the chat source, the decision on each matched quote (by level or
// through Excel), the reply within the send budget, and the records it
// leaves for the console (runtime status, audit trail, log).
//
// Everything the run reaches on the machine comes from the Desktop bundle;
// everything it reads and writes in the data folder goes through the
// records modules. The run has one thread.
#include <functional>

#include "platform/desktop.h"

namespace qv::app {

// Seconds allowed from finding a quote to sending the reply.
inline constexpr double QUOTE_SEND_BUDGET_SECONDS = 3.0;

// The process was asked to end by a signal (Ctrl+C, or SIGTERM on Linux).
// Deliberately not an error type: it passes the run's error handlers, the
// run's clean-up still happens, and the entry turns it into the exit code.
struct WatcherInterrupted {
    int signal;
};

struct WatcherServices {
    // Windows, processes, COM, UI Automation, input, Excel, clock, environment.
    platform::Desktop& desktop;
    // Asked at the run's safe points: a non-zero signal number ends the run
    // with WatcherInterrupted. Empty: never interrupted.
    std::function<int()> interrupt = {};
};

// The run: 0 after a stop request, a one-shot send or a quote that came too
// late; 1 after an error (the error is logged, audited and published).
// Raises only WatcherInterrupted, or an error that happened while an error
// was being recorded.
int run_watcher_from_profile(const WatcherServices& services);

}  // namespace qv::app
