#include "send/calibration.h"

#include <algorithm>
#include <exception>
#include <optional>

namespace qv::app {

namespace {

constexpr double kNoWindowPause = 0.05;
constexpr double kIgnoredPressPause = 0.05;
constexpr double kPollPause = 0.02;
constexpr double kReleasePollPause = 0.01;

double clamp_ratio(double value) { return std::max(0.0, std::min(1.0, value)); }

struct Capture {
    send::ChatSender& sender;
    const config::Config& cfg;

    platform::InputApi& input() { return sender.services().input; }
    Clock& clock() { return sender.services().clock; }

    std::optional<send::Handle> find_target() {
        try {
            return sender.find_target_window(cfg);
        } catch (const send::SendError& e) {
            throw CalibrationError(e.what(), std::current_exception());
        }
    }

    std::pair<double, double> poll(double timeout_seconds) {
        const double deadline = clock().monotonic() + timeout_seconds;
        bool was_down = false;
        while (clock().monotonic() < deadline) {
            const std::optional<send::Handle> hwnd = find_target();
            const bool down = platform::primary_button_down(input());
            if (!hwnd || *hwnd == 0) {
                was_down = down;
                clock().sleep(kNoWindowPause);
                continue;
            }
            const platform::Rect r = sender.services().window.get_window_rect(*hwnd);
            const long long width = static_cast<long long>(r.right) - r.left;
            const long long height = static_cast<long long>(r.bottom) - r.top;
            if (width <= 0 || height <= 0) throw CalibrationError("Invalid send window size");

            if (down && !was_down) {
                const platform::Point p = input().get_cursor_pos();
                const bool inside = r.left <= p.x && p.x <= r.right && r.top <= p.y && p.y <= r.bottom;
                if (!inside || !sender.click_hits_target(*hwnd, p.x, p.y)) {
                    was_down = true;  // this press stays ignored until the button is seen up
                    clock().sleep(kIgnoredPressPause);
                    continue;
                }
                while (platform::primary_button_down(input())) clock().sleep(kReleasePollPause);
                const double rx = static_cast<double>(p.x - r.left) / static_cast<double>(width);
                const double ry = static_cast<double>(p.y - r.top) / static_cast<double>(height);
                return {clamp_ratio(rx), clamp_ratio(ry)};
            }
            was_down = down;
            clock().sleep(kPollPause);
        }
        throw CalibrationError("Timed out waiting for click");
    }
};

}  // namespace

namespace detail {

void wait_ui_click_settled(send::ChatSender& sender, double timeout_seconds) {
    Clock& clock = sender.services().clock;
    const double deadline = clock.monotonic() + timeout_seconds;
    while (clock.monotonic() < deadline) {
        if (!platform::primary_button_down(sender.services().input)) {
            clock.sleep(0.05);
            return;
        }
        clock.sleep(0.02);
    }
    clock.sleep(0.05);
}

}  // namespace detail

std::pair<double, double> capture_click_ratio(send::ChatSender& sender, const config::Config& cfg,
                                              double timeout_seconds) {
    send::Handle hwnd0 = 0;
    try {
        detail::wait_ui_click_settled(sender);
        hwnd0 = sender.focus_target_window(cfg);
    } catch (const send::SendError& e) {
        throw CalibrationError(e.what(), std::current_exception());
    }

    auto clear_topmost = [&] {
        try {
            sender.set_topmost(hwnd0, false);
        } catch (const std::exception&) {
            // the capture's outcome stands; a window left on top is only cosmetic
        }
    };

    Capture capture{sender, cfg};
    std::pair<double, double> result;
    try {
        result = capture.poll(timeout_seconds);
    } catch (...) {
        clear_topmost();
        throw;
    }
    clear_topmost();
    return result;
}

}  // namespace qv::app
