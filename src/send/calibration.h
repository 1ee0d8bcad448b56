#pragma once
// Click-point capture: brings the target chat window to the front, waits
// for the trader to press the left mouse button inside it and returns where
// the press happened as two ratios (0..1) of the window's outer rectangle.
// The click itself is only observed; it reaches the window as usual.

#include <utility>

#include "base/errors.h"
#include "config/config.h"
#include "send/ui.h"

namespace qv::app {

class CalibrationError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

inline constexpr double CAPTURE_TIMEOUT_SECONDS = 20.0;
inline constexpr double CLICK_SETTLE_TIMEOUT_SECONDS = 2.0;

// The press point (rx, ry). The time-out counts from the moment the target
// is focused. Raises CalibrationError (a SendError's message, with that
// error as its cause; "Invalid send window size"; "Timed out waiting for
// click"); platform errors pass through. The target is no longer topmost
// afterwards, whatever the outcome.
std::pair<double, double> capture_click_ratio(send::ChatSender& sender, const config::Config& cfg,
                                              double timeout_seconds = CAPTURE_TIMEOUT_SECONDS);

namespace detail {
// Waits (up to timeout_seconds) for the left button to be up, then 0.05 s.
void wait_ui_click_settled(send::ChatSender& sender, double timeout_seconds = CLICK_SETTLE_TIMEOUT_SECONDS);
}  // namespace detail

}  // namespace qv::app
