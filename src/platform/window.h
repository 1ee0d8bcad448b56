#pragma once
// Window management (user32): enumeration in z-order, inspection, window
// state (foreground, topmost, minimised, placement) and the text messages
// sent to another program's controls.
//
// Queries on a handle that no longer names a window throw PlatformError
// (GetWindowText, GetClassName, GetWindowRect, GetWindowThreadProcessId,
// GetWindowPlacement); predicates (IsWindow, IsWindowVisible, IsIconic)
// answer false instead. State-changing calls return the BOOL that Windows
// returns. Texts come back as raw UTF-16, exactly as the window holds them
// (lone surrogates included); window_text()/class_name() below give the
// program's UTF-8 form.
//
// Constants carry a k prefix: the Windows headers define the SDK names as
// macros, and these headers must compile beside them in the Windows backend.

#include <cstdint>
#include <string>
#include <vector>

#include "base/utf.h"
#include "platform/types.h"

namespace qv::platform {

// GetAncestor flags.
constexpr unsigned kGaParent = 1;
constexpr unsigned kGaRoot = 2;
constexpr unsigned kGaRootOwner = 3;

// ShowWindow commands and WINDOWPLACEMENT.showCmd values.
constexpr int kSwHide = 0;
constexpr int kSwShowNormal = 1;
constexpr int kSwShowMinimized = 2;
constexpr int kSwShowMaximized = 3;
constexpr int kSwShowNoActivate = 4;
constexpr int kSwShow = 5;
constexpr int kSwMinimize = 6;
constexpr int kSwShowMinNoActive = 7;
constexpr int kSwShowNa = 8;
constexpr int kSwRestore = 9;

// SetWindowPos insert-after values (the sign-extended HWND constants) and flags.
constexpr Handle kHwndTop = 0;
constexpr Handle kHwndBottom = 1;
constexpr Handle kHwndTopmost = static_cast<Handle>(-1);
constexpr Handle kHwndNoTopmost = static_cast<Handle>(-2);
constexpr unsigned kSwpNoSize = 0x0001;
constexpr unsigned kSwpNoMove = 0x0002;
constexpr unsigned kSwpNoZOrder = 0x0004;
constexpr unsigned kSwpNoActivate = 0x0010;
constexpr unsigned kSwpShowWindow = 0x0040;
constexpr unsigned kSwpHideWindow = 0x0080;
constexpr unsigned kSwpAsyncWindowPos = 0x4000;

// Window messages used on other programs' controls.
constexpr unsigned kWmNull = 0x0000;
constexpr unsigned kWmGetText = 0x000D;
constexpr unsigned kWmGetTextLength = 0x000E;
constexpr unsigned kWmUser = 0x0400;
constexpr unsigned kEmGetTextRange = kWmUser + 75;

// send_message gave up waiting: the window's thread did not answer in time.
// Only our wait has ended: the message may still be running in that thread
// and use whatever lParam points to (memory inside the window's process must
// stay allocated until a later round trip to the window has come back).
class MessageTimeoutError : public PlatformError {
public:
    using PlatformError::PlatformError;
};

struct ThreadProcessId {
    std::uint32_t thread_id = 0;
    std::uint32_t process_id = 0;
};

struct WindowPlacement {
    int show_cmd = kSwShowNormal;  // kSwShowMinimized for a minimised window
    Rect normal_position;          // the restored rectangle
};

class WindowApi {
public:
    virtual ~WindowApi() = default;

    // --- enumeration -------------------------------------------------------
    // EnumWindows: every top-level window once, in z-order, top first.
    virtual std::vector<Handle> enum_windows() = 0;
    // EnumChildWindows: every descendant of parent at any depth, parents
    // before their children. A parent that no longer exists has none.
    virtual std::vector<Handle> enum_child_windows(Handle parent) = 0;

    // --- inspection ----------------------------------------------------------
    virtual bool is_window(Handle hwnd) = 0;
    // True when the window and all its ancestors have the visible style.
    virtual bool is_window_visible(Handle hwnd) = 0;
    virtual bool is_iconic(Handle hwnd) = 0;
    virtual std::u16string get_window_text(Handle hwnd) = 0;
    virtual std::u16string get_class_name(Handle hwnd) = 0;
    // Outer rectangle in screen pixels, frame and title bar included.
    virtual Rect get_window_rect(Handle hwnd) = 0;
    virtual ThreadProcessId get_window_thread_process_id(Handle hwnd) = 0;
    // 0 when there is none (or the window is gone).
    virtual Handle get_ancestor(Handle hwnd, unsigned flags) = 0;
    virtual Handle get_parent(Handle hwnd) = 0;
    virtual WindowPlacement get_window_placement(Handle hwnd) = 0;
    // The deepest visible window under a screen point (a child control or a
    // top-level window); 0 over nothing.
    virtual Handle window_from_point(Point pt) = 0;

    // --- foreground and order -------------------------------------------------
    // These never wait for another program without a bound: on a window of
    // another thread, show_window, bring_window_to_top and set_window_pos
    // only post the change (ShowWindowAsync, SWP_ASYNCWINDOWPOS), which shows
    // once that thread runs; their result then says whether it was posted.
    virtual Handle get_foreground_window() = 0;
    virtual bool set_foreground_window(Handle hwnd) = 0;
    virtual bool bring_window_to_top(Handle hwnd) = 0;
    // Returns whether the window was visible before the call.
    virtual bool show_window(Handle hwnd, int cmd) = 0;
    virtual bool set_window_pos(Handle hwnd, Handle insert_after, int x, int y, int cx, int cy,
                                unsigned flags) = 0;
    virtual std::uint32_t get_current_thread_id() = 0;
    virtual bool attach_thread_input(std::uint32_t from_thread, std::uint32_t to_thread, bool attach) = 0;

    // --- messages --------------------------------------------------------------
    // SendMessageW. lParam is passed through unchanged: a pointer into this
    // process for kWmGetText, an address inside the window's own process for
    // kEmGetTextRange. Waits for the window's thread, a few seconds at most:
    // a window that does not answer in time throws MessageTimeoutError.
    virtual std::intptr_t send_message(Handle hwnd, unsigned msg, std::uintptr_t wparam,
                                       std::intptr_t lparam) = 0;
    // A round trip (kWmNull) bounded by timeout_ms: whether the window's
    // thread answered in time. False for a hung window and for one that is gone.
    virtual bool window_responds(Handle hwnd, unsigned timeout_ms) = 0;
};

// The window's text (its title, or a control's content) as UTF-8, unpaired
// surrogates dropped. Throws like get_window_text.
inline std::string window_text(WindowApi& api, Handle hwnd) {
    return utf16_to_utf8(api.get_window_text(hwnd), true);
}

inline std::string class_name(WindowApi& api, Handle hwnd) {
    return utf16_to_utf8(api.get_class_name(hwnd), true);
}

}  // namespace qv::platform
