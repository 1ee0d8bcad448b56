// The session-end watch of the Windows backend: a hidden top-level window of
// this process that lets the session end, calls the handler when it does end
// and answers only after the handler, and goes with the watch.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string_view>
#include <vector>

#include "platform/session_end.h"

namespace qv::platform {
namespace {

// The top-level windows of the class in this process (EnumWindows lists no
// message-only window).
std::vector<HWND> session_windows() {
    std::vector<HWND> found;
    EnumWindows(
        [](HWND hwnd, LPARAM lp) -> BOOL {
            wchar_t name[64] = {};
            GetClassNameW(hwnd, name, 64);
            DWORD pid = 0;
            GetWindowThreadProcessId(hwnd, &pid);
            if (pid == GetCurrentProcessId() && std::wstring_view(name) == kSessionWindowClass)
                reinterpret_cast<std::vector<HWND>*>(lp)->push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

LRESULT send(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    DWORD_PTR result = 0xDEAD;
    EXPECT_TRUE(SendMessageTimeoutW(hwnd, msg, wp, lp, SMTO_NORMAL, 30000, &result)) << msg;
    return static_cast<LRESULT>(result);
}

TEST(Win32SessionEnd, AHiddenTopLevelWindowAnswersTheSessionsEndAfterTheHandler) {
    std::atomic<int> calls{0};
    std::atomic<bool> handler_done{false};
    auto watch = watch_system_session_end([&] {
        ++calls;
        Sleep(200);  // the last work, which the answer must wait for
        handler_done = true;
    });
    ASSERT_NE(watch, nullptr);
    const auto windows = session_windows();
    ASSERT_EQ(windows.size(), 1u);
    const HWND hwnd = windows[0];
    EXPECT_FALSE(IsWindowVisible(hwnd));
    EXPECT_EQ(GetAncestor(hwnd, GA_PARENT), GetDesktopWindow());
    EXPECT_NE(GetWindowThreadProcessId(hwnd, nullptr), GetCurrentThreadId());  // a thread of its own

    // Never holds up a log-off; a cancelled end and a WM_CLOSE from elsewhere change nothing.
    EXPECT_EQ(send(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    send(hwnd, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
    send(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(IsWindow(hwnd));

    send(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(handler_done) << "the window answered before the handler had returned";

    // The watch takes its window and thread with it; a later one starts afresh.
    watch.reset();
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_TRUE(session_windows().empty());
    auto again = watch_system_session_end([&] { ++calls; });
    ASSERT_EQ(session_windows().size(), 1u);
    send(session_windows()[0], WM_ENDSESSION, TRUE, 0);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace qv::platform
