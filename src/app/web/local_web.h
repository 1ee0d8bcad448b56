#pragma once
// The `--serve` role: the local web console with everything it drives.

#include <string>

#include "base/clock.h"
#include "base/env.h"
#include "platform/child_process.h"
#include "platform/desktop.h"

namespace qv::web {

inline constexpr const char* DEFAULT_HOST = "localhost";
inline constexpr int DEFAULT_PORT = 8765;

// Runs the console on host:port until it is stopped (SIGINT, SIGTERM, the
// console window closed, the session's end, the quit route) with the watcher controller, the policy poller and the audit
// uploader. The page is served from the folders beside the executable.
// Returns the process exit code: 0 after serving, 1 when the port is taken
// or the start-up fails. The console token is read or made first; an error
// there propagates before anything is printed.
int run_local_web(platform::Desktop& desktop, Clock& clock, const Env& env, platform::ChildProcessApi& children,
                  const std::string& host = DEFAULT_HOST, int port = DEFAULT_PORT);

}  // namespace qv::web
