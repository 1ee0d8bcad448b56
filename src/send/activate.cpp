// Bringing the target window to the foreground: restore or show it, then
// two forcing strategies (an Alt tap around SetForegroundWindow, and a
// temporary attachment of thread input queues), each followed by a short
// condition wait instead of a fixed sleep.

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "core/logger.h"
#include "send/ui.h"

namespace qv::send {

using platform::PlatformError;

bool ChatSender::window_is_minimized(Handle hwnd) {
    try {
        if (services_.window.is_iconic(hwnd)) return true;
    } catch (const std::exception&) {
        // fall through to the placement test
    }
    try {
        return services_.window.get_window_placement(hwnd).show_cmd == platform::kSwShowMinimized;
    } catch (const std::exception&) {
        return false;
    }
}

bool ChatSender::foreground_ready(Handle hwnd) {
    if (services_.window.get_foreground_window() != hwnd) return false;
    return !window_is_minimized(hwnd);
}

bool ChatSender::wait_until(const std::function<bool()>& pred, double timeout, double step) {
    if (pred()) return true;
    Clock& clock = services_.clock;
    const double deadline = clock.monotonic() + std::max(0.0, timeout);
    for (;;) {
        const double remaining = deadline - clock.monotonic();
        if (remaining <= 0) return pred();
        clock.sleep(std::min(step, remaining));
        if (pred()) return true;
    }
}

void ChatSender::try_alt_foreground(Handle hwnd) {
    platform::InputApi& input = services_.input;
    input.keybd_event(platform::kVkMenu, 0, 0, 0);
    std::exception_ptr failure;
    try {
        if (!services_.window.set_foreground_window(hwnd)) throw PlatformError("SetForegroundWindow failed");
    } catch (...) {
        failure = std::current_exception();
    }
    input.keybd_event(platform::kVkMenu, 0, platform::kKeyEventfKeyUp, 0);
    if (failure) std::rethrow_exception(failure);
}

void ChatSender::attach_thread_foreground(Handle hwnd) {
    platform::WindowApi& win = services_.window;
    const std::uint32_t current_thread_id = win.get_current_thread_id();
    const Handle foreground_hwnd = win.get_foreground_window();
    const std::uint32_t target_thread_id = win.get_window_thread_process_id(hwnd).thread_id;
    std::uint32_t foreground_thread_id = 0;
    if (foreground_hwnd != 0) foreground_thread_id = win.get_window_thread_process_id(foreground_hwnd).thread_id;

    // With the queues attached, the activation messages of the old
    // foreground window are sent to it and waited for: a hung program in
    // front would hold this thread for good. Its queue is joined only when it
    // answers a bounded round trip. Joining it is only a help: when Windows
    // refuses (an elevated window in front), the target's queue is joined
    // alone, as with a hung window in front.
    bool join_foreground = foreground_thread_id != 0 && foreground_thread_id != current_thread_id;
    if (join_foreground && !win.window_responds(foreground_hwnd, TARGET_PROBE_TIMEOUT_MS)) join_foreground = false;

    bool foreground_attached = false;
    bool target_attached = false;
    std::exception_ptr failure;
    try {
        if (join_foreground)
            foreground_attached = win.attach_thread_input(current_thread_id, foreground_thread_id, true);
        if (target_thread_id != 0 && target_thread_id != current_thread_id) {
            if (!win.attach_thread_input(current_thread_id, target_thread_id, true))
                throw PlatformError("AttachThreadInput failed");
            target_attached = true;
        }
        if (window_is_minimized(hwnd)) win.show_window(hwnd, platform::kSwRestore);
        if (!win.bring_window_to_top(hwnd)) throw PlatformError("BringWindowToTop failed");
        if (!win.set_foreground_window(hwnd)) throw PlatformError("SetForegroundWindow failed");
    } catch (...) {
        failure = std::current_exception();
    }
    // Detach the target first, then the foreground thread; a failed detach
    // must not keep the other one attached.
    if (target_attached) {
        try {
            win.attach_thread_input(current_thread_id, target_thread_id, false);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (foreground_attached) {
        try {
            win.attach_thread_input(current_thread_id, foreground_thread_id, false);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

bool ChatSender::force_foreground(Handle hwnd, const config::Config& cfg) {
    if (foreground_ready(hwnd)) return true;
    auto ready = [&] { return foreground_ready(hwnd); };
    for (int strategy = 1; strategy <= 2; ++strategy) {
        try {
            if (strategy == 1)
                try_alt_foreground(hwnd);
            else
                attach_thread_foreground(hwnd);
        } catch (const std::exception& e) {
            core::get_logger().error("foreground attempt failed: %s", e.what());
        }
        if (wait_until(ready, cfg.send_foreground_retry_pause_seconds)) return true;
    }
    return false;
}

void ChatSender::check_target_responds(Handle hwnd) {
    // Showing, raising or pinning another program's window waits for that
    // program; a hung one would hold the watcher (and the console's request)
    // for good. The window changes themselves are only posted.
    if (!services_.window.window_responds(hwnd, TARGET_PROBE_TIMEOUT_MS))
        throw SendError("Send target window is not responding hwnd=" + std::to_string(hwnd));
}

namespace {

std::string integrity_name(std::uint32_t level) {
    if (level >= platform::kIntegritySystem) return "system";
    if (level >= platform::kIntegrityHigh) return "high";
    if (level >= platform::kIntegrityMedium) return "medium";
    return "low";
}

}  // namespace

void ChatSender::check_input_reaches(Handle hwnd, const config::Config& cfg) {
    // Windows drops injected input to a window of a higher integrity level
    // without a word (SendInput still reports success): the reply would be
    // logged as sent with nothing typed.
    const std::uint32_t pid = services_.window.get_window_thread_process_id(hwnd).process_id;
    const std::optional<std::uint32_t> ours = services_.process.integrity_level(0);
    if (!ours) return;  // nothing to compare with
    const std::optional<std::uint32_t> theirs = services_.process.integrity_level(pid);
    const std::string cure = ": Windows would drop the typed reply; start " + cfg.send_process_name +
                             " without administrator rights (or both the same way)";
    if (theirs && *theirs > *ours)
        throw SendError("Send target runs with higher privileges (" + integrity_name(*theirs) + ") than Quorvale (" +
                        integrity_name(*ours) + ")" + cure);
    // A program run as administrator refuses to show its token to ours.
    if (!theirs && *ours < platform::kIntegrityHigh)
        throw SendError("Send target's privileges cannot be read (it runs as administrator?)" + cure);
}

void ChatSender::activate_window(Handle hwnd, const config::Config& cfg) {
    platform::WindowApi& win = services_.window;
    if (hwnd == 0 || !win.is_window(hwnd)) throw SendError("Invalid window handle");
    check_target_responds(hwnd);
    auto ready = [&] { return foreground_ready(hwnd); };

    const bool already_fg = win.get_foreground_window() == hwnd;
    const bool minimized = window_is_minimized(hwnd);
    if (minimized) {
        win.show_window(hwnd, platform::kSwRestore);
        wait_until(ready, cfg.send_activate_show_pause_seconds);
    } else if (!already_fg) {
        win.show_window(hwnd, platform::kSwShow);
        wait_until(ready, cfg.send_activate_show_pause_seconds);
    }

    bool ok = force_foreground(hwnd, cfg);

    if (window_is_minimized(hwnd)) {
        win.show_window(hwnd, platform::kSwRestore);
        wait_until(ready, cfg.send_activate_show_pause_seconds);
        ok = force_foreground(hwnd, cfg) || ok;
    }

    if (!already_fg) wait_until(ready, cfg.send_after_activate_pause_seconds);

    if (!ok) throw SendError("Failed to foreground hwnd=" + std::to_string(hwnd));
}

}  // namespace qv::send
