// The session's end on Linux: announced to a program by a signal (SIGHUP,
// SIGTERM), which the console handles itself; there is nothing to watch.

#include "platform/session_end.h"

namespace qv::platform {

std::unique_ptr<SessionEndWatch> watch_system_session_end(SessionEndHandler) { return nullptr; }

}  // namespace qv::platform
