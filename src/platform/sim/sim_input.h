#pragma once
// Simulated keyboard, mouse and clipboard on top of the simulated desktop.
//
// - Foreground: SetForegroundWindow of the desktop obeys per-window refusal
//   rules (never, only while the Alt key is down, only while the caller's
//   input is attached to the window's thread).
// - Keyboard focus: a click moves the focus to the window under the point
//   and activates its top-level window, as a real click does. Keys go to the
//   focused control when it lies in the foreground window, else to the
//   foreground window itself.
// - Input delivery: Ctrl+V appends the clipboard to the receiving window's
//   input buffer; Enter sends the buffer, which is appended (UTF-8) to that
//   window's transcript and cleared.
// - Clipboard: Unicode text; a read-back that differs can be set, and
//   opening it fails through the desktop's fault injection ("OpenClipboard").
// - The physical mouse: a scripted timeline of button state (left or right
//   button) and cursor position on the virtual clock; the buttons can be
//   swapped (the right one is then the primary button).
// - Windows that appear, vanish or change title at a virtual time.
//
// Every call enters the desktop under its name ("keybd_event",
// "SendInput.Click", "SendInput.CtrlV", "SendInput.Enter", "GetCursorPos",
// "GetAsyncKeyState", "OpenClipboard", "SetClipboardData",
// "GetClipboardData"), so it is counted, journalled, can be hooked and made
// to fail like any desktop call (a failing call throws PlatformError
// "<name> failed").

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/input.h"
#include "platform/sim/sim_desktop.h"

namespace qv::platform::sim {

enum class ForegroundRule {
    Allow,       // SetForegroundWindow succeeds
    Never,       // the window will not come forward by SetForegroundWindow
    AltOnly,     // only while the Alt key is held down
    AttachOnly,  // only while some thread's input is attached to the window's thread
};

struct KeyEvent {
    std::uint8_t vk = 0;
    bool up = false;
};

class SimInput : public InputApi {
public:
    // Installs the refusal rules as the desktop's foreground policy (an
    // existing policy is still asked) and gives the desktop the clock for
    // its timed actions.
    SimInput(SimDesktop& desk, Clock& clock);
    // Gives the desktop its earlier foreground policy back.
    ~SimInput() override;
    SimInput(const SimInput&) = delete;
    SimInput& operator=(const SimInput&) = delete;

    // ---- foreground and focus ----------------------------------------------------
    void set_foreground_rule(Handle top, ForegroundRule rule);
    Handle focus() const { return focus_; }
    void set_focus(Handle hwnd) { focus_ = hwnd; }
    // The window that keys go to now (0: none).
    Handle key_target();
    bool alt_down() const { return alt_down_; }
    const std::vector<KeyEvent>& key_events() const { return key_events_; }
    const std::vector<Point>& clicks() const { return clicks_; }

    // ---- delivered input -------------------------------------------------------------
    // Text pasted into a window and not yet sent.
    std::string buffer(Handle hwnd) const;
    // Texts sent from a window with Enter, oldest first.
    std::vector<std::string> transcript(Handle hwnd) const;
    // Every text sent anywhere, in order, with its window.
    const std::vector<std::pair<Handle, std::string>>& sent() const { return sent_; }

    // ---- clipboard -------------------------------------------------------------------
    const std::u16string& clipboard() const { return clipboard_; }
    // When set, reading the clipboard gives this text instead of its content.
    void set_clipboard_readback(std::optional<std::u16string> text) { readback_ = std::move(text); }

    // ---- the physical mouse ----------------------------------------------------------
    void set_cursor(Point pt) { cursor_ = pt; }
    void set_button(bool down, std::uint8_t vk = kVkLButton) { (vk == kVkRButton ? right_down_ : button_down_) = down; }
    bool button_down();
    void set_buttons_swapped(bool swapped) { swapped_ = swapped; }
    // Scripted changes of a physical button (kVkLButton or kVkRButton),
    // applied when the virtual clock has reached the time (at the next input
    // call made from then on).
    void press_at(double at_monotonic, std::optional<Point> where = std::nullopt, std::uint8_t vk = kVkLButton);
    void release_at(double at_monotonic, std::optional<Point> where = std::nullopt, std::uint8_t vk = kVkLButton);
    void move_at(double at_monotonic, Point where);

    // ---- windows over time -------------------------------------------------------------
    void vanish_at(double at_monotonic, Handle hwnd);
    void retitle_at(double at_monotonic, Handle hwnd, const std::string& title);
    void appear_at(double at_monotonic, std::function<void()> create);

    // ---- InputApi ----------------------------------------------------------------------
    void keybd_event(std::uint8_t vk, std::uint8_t scan, std::uint32_t flags, std::uintptr_t extra) override;
    void click_at(Point pt) override;
    void press_ctrl_v() override;
    void press_enter() override;
    Point get_cursor_pos() override;
    std::uint16_t get_async_key_state(int vk) override;
    bool buttons_swapped() override;
    void set_clipboard_text(const std::u16string& text) override;
    std::u16string get_clipboard_text() override;

private:
    struct Scripted {
        double at = 0.0;
        std::optional<bool> down;
        std::optional<Point> where;
        std::uint8_t vk = kVkLButton;
    };

    void call(const std::string& name);
    void apply_due();
    Handle hit_test(Point pt) const;
    Handle deepest_at(Handle parent, Point pt) const;
    Handle root(Handle hwnd) const;
    bool foreground_allowed(Handle top);

    SimDesktop& desk_;
    Clock& clock_;
    std::function<bool(Handle)> previous_policy_;
    std::map<Handle, ForegroundRule> rules_;
    Handle focus_ = 0;
    bool alt_down_ = false;
    std::vector<KeyEvent> key_events_;
    std::vector<Point> clicks_;
    std::map<Handle, std::u16string> buffers_;
    std::map<Handle, std::vector<std::string>> transcripts_;
    std::vector<std::pair<Handle, std::string>> sent_;
    std::u16string clipboard_;
    std::optional<std::u16string> readback_;
    Point cursor_;
    bool button_down_ = false;  // the physical left button
    bool right_down_ = false;
    bool swapped_ = false;
    std::vector<Scripted> script_;
};

}  // namespace qv::platform::sim
