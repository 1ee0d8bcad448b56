#pragma once
// The chat sender: finds the target chat window among the desktop's
// top-level windows, brings it to the foreground, clicks its input box at
// the calibrated point, checks where the focus went, pastes the reply
// through the clipboard and presses Enter.
//
// Two regimes, chosen by the configured mode: in mode 1 (a messenger chat
// room) the window title must equal the configured title, the window must be
// visible and exactly one may exist; in every other mode (Notepad) the title
// only has to contain the configured one and the best-ranked window wins.
//
// The public operations are SendError, activate_window, click_only,
// ensure_target_window, find_target_window, focus_target_window,
// relative_point and send_text; the helpers are public as well so that the
// click capture and the tests can reach them.
//
// All platform access goes through the services handed to ChatSender. The
// last confirmed target window is kept in a TargetCache, one per process by
// default, safe to use from several threads (the console calls the sender
// from its request threads).

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "config/config.h"
#include "platform/input.h"
#include "platform/process.h"
#include "platform/window.h"

namespace qv::send {

using platform::Handle;
using platform::Point;

// The sender's error; the run loop and the console catch it by type.
class SendError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Retries of a send after the first attempt.
inline constexpr int SEND_FOCUS_MAX_RETRIES = 2;

// The step of every condition wait of the sender, in seconds.
inline constexpr double WAIT_STEP_SECONDS = 0.005;

// How long the target's thread may take to answer the round trip that shows
// it is not hung, before anything else is done to its window.
inline constexpr unsigned TARGET_PROBE_TIMEOUT_MS = 1000;

// The last confirmed target window (0: none).
class TargetCache {
public:
    Handle get() const noexcept { return hwnd_.load(); }
    void set(Handle hwnd) noexcept { hwnd_.store(hwnd); }

private:
    std::atomic<Handle> hwnd_{0};
};

// The cache shared by every sender of this process.
TargetCache& process_target_cache();

struct SendServices {
    platform::WindowApi& window;
    platform::ProcessApi& process;
    platform::InputApi& input;
    Clock& clock;
};

// x = left + trunc(width * ratio_x), y = top + trunc(height * ratio_y), each
// product in double precision truncated toward zero. The ratios are neither
// checked nor clamped; a product that is not finite or does not fit a screen
// coordinate raises ValueError.
Point relative_point(long left, long top, long width, long height, double ratio_x, double ratio_y);

class ChatSender {
public:
    explicit ChatSender(SendServices services, TargetCache& cache = process_target_cache());

    const SendServices& services() const noexcept { return services_; }
    TargetCache& cache() noexcept { return cache_; }

    // ---- lookup and predicates ------------------------------------------------------
    // The target window, or none when the send process does not run or no
    // window matches. SendError for a blank title or, in mode 1, several matches.
    std::optional<Handle> find_target_window(const config::Config& cfg);
    bool is_target_window(Handle hwnd, const config::Config& cfg, const std::set<std::uint32_t>& pids);
    // The top-level windows the matcher accepts, in enumeration order; a
    // matcher that throws counts as a no for that window.
    std::vector<Handle> collect_matches(const std::function<bool(Handle)>& matcher);
    // 4 when visible, 2 when not minimised, plus the area in units of 10,000
    // square pixels; a failing call ends the count.
    long long rank_window(Handle hwnd);
    Handle window_root(Handle hwnd);
    bool mode1_send_title_ok(Handle hwnd, const config::Config& cfg);
    bool send_focus_ok(Handle target, Handle fg, Handle under, const config::Config& cfg);
    bool click_hits_target(Handle hwnd, long x, long y);
    bool same_app(Handle target, Handle hwnd);
    bool is_process_running(const std::string& process_name);

    // ---- foreground activation ------------------------------------------------------
    bool window_is_minimized(Handle hwnd);
    bool foreground_ready(Handle hwnd);
    // Tests pred at once, after every sleep of at most `step` and once more
    // at the deadline; true as soon as it holds.
    bool wait_until(const std::function<bool()>& pred, double timeout, double step = WAIT_STEP_SECONDS);
    void try_alt_foreground(Handle hwnd);
    void attach_thread_foreground(Handle hwnd);
    bool force_foreground(Handle hwnd, const config::Config& cfg);
    // SendError "Invalid window handle" for a handle that names no window,
    // SendError when the window's thread does not answer a bounded round
    // trip; then restores, shows and forces it to the foreground.
    void activate_window(Handle hwnd, const config::Config& cfg);
    // SendError unless the target's thread answers within
    // TARGET_PROBE_TIMEOUT_MS: nothing is done to a hung window.
    void check_target_responds(Handle hwnd);
    // SendError when Windows would drop our input to the target: its process
    // runs at a higher integrity level than ours (started as administrator),
    // or its level cannot be read while ours is below high.
    void check_input_reaches(Handle hwnd, const config::Config& cfg);

    // ---- target cache, click and topmost ---------------------------------------------
    Handle ensure_target_window(const config::Config& cfg);
    bool cached_target_ok(Handle hwnd, const config::Config& cfg);
    void click_ratio(Handle hwnd, double ratio_x, double ratio_y, double pause);
    void set_topmost(Handle hwnd, bool enabled);

    // ---- sending -------------------------------------------------------------------------
    void send_text(const std::string& text, const config::Config& cfg);
    void click_only(const config::Config& cfg, bool require_focus = true);
    // Finds the target, refuses it when Windows would drop our input to it,
    // activates it and pins it on top; the caller must clear the topmost
    // state again.
    Handle focus_target_window(const config::Config& cfg);
    static bool is_retryable_send_error(const SendError& error);

private:
    void send_attempt(Handle hwnd, const std::string& text, const config::Config& cfg);
    void check_focus(Handle hwnd, const config::Config& cfg);
    std::string title_or_empty(Handle hwnd);
    std::set<std::uint32_t> process_pids(const std::string& process_name);

    SendServices services_;
    TargetCache& cache_;
};

}  // namespace qv::send
