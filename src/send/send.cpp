// Sending one reply, the console's test click and the shared first step
// (find, activate and pin the target on top).
//
// The topmost state is cleared on every way out by explicit handlers, never
// by a destructor: clearing can fail, and a throwing destructor during
// unwinding would end the process.

#include <exception>

#include "base/repr.h"
#include "base/text.h"
#include "base/utf.h"
#include "core/logger.h"
#include "send/ui.h"

namespace qv::send {

bool ChatSender::is_retryable_send_error(const SendError& error) {
    const std::string message = lower(error.what());
    return message.rfind("failed to foreground ", 0) == 0 || message.rfind("send focus not on target ", 0) == 0;
}

std::string ChatSender::title_or_empty(Handle hwnd) {
    try {
        return platform::window_text(services_.window, hwnd);
    } catch (const std::exception&) {
        return std::string();  // no window (0) or gone: shown as an empty title
    }
}

void ChatSender::check_focus(Handle hwnd, const config::Config& cfg) {
    platform::WindowApi& win = services_.window;
    const Handle fg = win.get_foreground_window();
    const Handle under = win.window_from_point(services_.input.get_cursor_pos());
    if (!send_focus_ok(hwnd, fg, under, cfg)) {
        throw SendError("Send focus not on target fg=" + quoted(title_or_empty(fg)) +
                        " under=" + quoted(title_or_empty(under)));
    }
}

Handle ChatSender::focus_target_window(const config::Config& cfg) {
    const Handle hwnd = ensure_target_window(cfg);
    check_input_reaches(hwnd, cfg);
    activate_window(hwnd, cfg);
    set_topmost(hwnd, true);
    return hwnd;
}

void ChatSender::send_attempt(Handle hwnd, const std::string& text, const config::Config& cfg) {
    check_input_reaches(hwnd, cfg);
    activate_window(hwnd, cfg);
    set_topmost(hwnd, true);

    bool entered = false;
    try {
        click_ratio(hwnd, cfg.send_input_x, cfg.send_input_y, 0.0);
        platform::WindowApi& win = services_.window;
        wait_until(
            [&] {
                const Handle fg = win.get_foreground_window();
                const Handle under = win.window_from_point(services_.input.get_cursor_pos());
                return send_focus_ok(hwnd, fg, under, cfg);
            },
            cfg.send_input_click_pause_seconds);
        check_focus(hwnd, cfg);

        const std::u16string wanted = utf8_to_utf16(text);
        services_.input.set_clipboard_text(wanted);
        if (services_.input.get_clipboard_text() != wanted) throw SendError("Clipboard mismatch after copy");

        services_.input.press_ctrl_v();
        services_.clock.sleep_exact(cfg.send_paste_pause_seconds);
        services_.input.press_enter();
        entered = true;
        services_.clock.sleep(cfg.send_send_pause_seconds);
    } catch (...) {
        if (entered) {
            // The reply is out; nothing after Enter may turn it into a failure.
            try {
                set_topmost(hwnd, false);
            } catch (const std::exception& e) {
                core::get_logger().error("TOPMOST_CLEAR_FAILED | hwnd=%s | err=%s", hwnd, e.what());
            }
            core::get_logger().info("MESSAGE_SENT | title=%s", cfg.send_window_title);
            return;
        }
        // A failure of the clean-up replaces the pending error.
        set_topmost(hwnd, false);
        throw;
    }

    try {
        set_topmost(hwnd, false);
    } catch (const std::exception& e) {
        core::get_logger().error("TOPMOST_CLEAR_FAILED | hwnd=%s | err=%s", hwnd, e.what());
    }
    core::get_logger().info("MESSAGE_SENT | title=%s", cfg.send_window_title);
}

void ChatSender::send_text(const std::string& text, const config::Config& cfg) {
    const int attempts = SEND_FOCUS_MAX_RETRIES + 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const Handle hwnd = ensure_target_window(cfg);
        try {
            send_attempt(hwnd, text, cfg);
            return;
        } catch (const SendError& e) {
            if (!is_retryable_send_error(e) || attempt >= SEND_FOCUS_MAX_RETRIES) throw;
            core::get_logger().info("SEND_RETRY | attempt=%s/%s | %s", attempt + 1, SEND_FOCUS_MAX_RETRIES,
                                    e.what());
        }
        services_.clock.sleep(cfg.send_foreground_retry_pause_seconds);
    }
}

void ChatSender::click_only(const config::Config& cfg, bool require_focus) {
    const Handle hwnd = focus_target_window(cfg);
    try {
        click_ratio(hwnd, cfg.send_input_x, cfg.send_input_y, cfg.send_input_click_pause_seconds);
        if (require_focus) check_focus(hwnd, cfg);
    } catch (...) {
        set_topmost(hwnd, false);  // a failure here replaces the pending error
        throw;
    }
    set_topmost(hwnd, false);
}

}  // namespace qv::send
