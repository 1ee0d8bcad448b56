#pragma once
// Keyboard, mouse and clipboard (user32): single key events (the Alt tap),
// synthesized primary-button clicks and the Ctrl+V and Enter keys, the
// cursor position, the mouse buttons' physical state and the clipboard's
// Unicode text.
//
// The synthesized input adds no pause of its own: every pause is the
// caller's. Calls that Windows lets fail throw PlatformError "<call> failed".
// Window state that the same code needs (foreground, topmost, thread input)
// lives in window.h.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/types.h"

namespace qv::platform {

// Virtual keys and keybd_event flags (Windows SDK values).
constexpr std::uint8_t kVkLButton = 0x01;
constexpr std::uint8_t kVkRButton = 0x02;
constexpr std::uint8_t kVkReturn = 0x0D;
constexpr std::uint8_t kVkControl = 0x11;
constexpr std::uint8_t kVkMenu = 0x12;
constexpr std::uint8_t kVkV = 0x56;
constexpr std::uint32_t kKeyEventfKeyUp = 0x0002;

// GetAsyncKeyState: the key is down now when this bit is set.
constexpr std::uint16_t kKeyDownBit = 0x8000;

class InputApi {
public:
    virtual ~InputApi() = default;

    // One key going down or (with kKeyEventfKeyUp) up, as keybd_event(vk,
    // scan, flags, extra) describes it; a scan code of 0 is filled in from
    // the virtual key (remote-desktop clients ignore events without one). A
    // key-up is retried like every release; a failure throws PlatformError.
    virtual void keybd_event(std::uint8_t vk, std::uint8_t scan, std::uint32_t flags,
                             std::uintptr_t extra) = 0;
    // A click of the primary button at a screen point: the cursor moves
    // there and the button goes down and up once (the right button when the
    // user has swapped the buttons). The cursor stays at the point.
    virtual void click_at(Point pt) = 0;
    // Ctrl+V and Enter, delivered to the window that has the keyboard focus.
    virtual void press_ctrl_v() = 0;
    virtual void press_enter() = 0;

    virtual Point get_cursor_pos() = 0;
    // GetAsyncKeyState(vk) as the unsigned 16-bit value (kKeyDownBit: down
    // now). Mouse buttons read as the physical buttons, never swapped.
    virtual std::uint16_t get_async_key_state(int vk) = 0;
    // GetSystemMetrics(SM_SWAPBUTTON): the user made the right button the
    // primary one.
    virtual bool buttons_swapped() = 0;

    // The clipboard's content replaced by Unicode text (CF_UNICODETEXT),
    // marked to stay out of the clipboard history and the cloud clipboard.
    virtual void set_clipboard_text(const std::u16string& text) = 0;
    // The clipboard's Unicode text; empty when it holds none.
    virtual std::u16string get_clipboard_text() = 0;
};

// Whether the primary mouse button (the physical left one, or the right one
// when the buttons are swapped) is down now.
inline bool primary_button_down(InputApi& input) {
    const int vk = input.buttons_swapped() ? kVkRButton : kVkLButton;
    return (input.get_async_key_state(vk) & kKeyDownBit) != 0;
}

#if defined(_WIN32)
// The real services (platform/win32/input_win32.cpp).
std::unique_ptr<InputApi> make_win32_input();
#endif

}  // namespace qv::platform
