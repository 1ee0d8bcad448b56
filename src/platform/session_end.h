#pragma once
// The end of the user's session: log-off, shut-down, restart.
//
// A console program hears of it through its console control handler only
// while it has not loaded user32.dll or gdi32.dll. Once it has (this program
// has), Windows tells it only through WM_QUERYENDSESSION and WM_ENDSESSION,
// sent to its top-level windows, and may end the process as soon as the
// window procedure has answered WM_ENDSESSION. A message-only window hears
// neither.
//
// Forms: the Windows one (win32/), none on Linux (posix/: a process there
// hears of its session's end by a signal), and a scripted one for unit tests
// (sim/sim_session_end.h).

#include <functional>
#include <memory>

namespace qv::platform {

// The class of the hidden window that hears of the session's end on Windows.
inline constexpr wchar_t kSessionWindowClass[] = L"QuorvaleConsoleSession";

// Called on the watch's own thread when the session ends. The system may end
// the process as soon as it returns, so it returns once the program's last
// work is done or the time for it has run out (Windows allows about 5 s
// before it offers the user to end the program by force).
using SessionEndHandler = std::function<void()>;

// A running watch; destroying it ends the watch and waits for its thread
// (never from inside the handler: let a waiting handler go first).
class SessionEndWatch {
public:
    virtual ~SessionEndWatch() = default;
};

// Starts a watch that calls on_end when the session ends.
using WatchSessionEnd = std::function<std::unique_ptr<SessionEndWatch>(SessionEndHandler on_end)>;

// The watch of the system the program is built for. On Windows a hidden
// top-level window on a thread of its own: it lets the session end (answers
// WM_QUERYENDSESSION with TRUE) and calls on_end when it does end
// (WM_ENDSESSION with TRUE), returning from the window procedure only after
// on_end. Throws PlatformError naming the call when the window cannot be
// made. Null where the system announces no session end to a program (Linux).
std::unique_ptr<SessionEndWatch> watch_system_session_end(SessionEndHandler on_end);

}  // namespace qv::platform
