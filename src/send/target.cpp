// The target-window cache, the click at a point given as ratios of a
// window's outer rectangle, and the always-on-top switch.

#include "base/repr.h"
#include "base/text.h"
#include "send/ui.h"

namespace qv::send {

Handle ChatSender::ensure_target_window(const config::Config& cfg) {
    const std::string needle = strip(cfg.send_window_title);
    if (needle.empty()) throw SendError("Send window title is required");

    const Handle cached = cache_.get();
    if (cached_target_ok(cached, cfg)) return cached;
    cache_.set(0);

    if (!is_process_running(cfg.send_process_name)) throw SendError(cfg.send_process_name + " is not running");

    const std::optional<Handle> found = find_target_window(cfg);
    if (!found || *found == 0)
        throw SendError("Send target window containing title " + quoted(cfg.send_window_title) + " not found");
    const Handle hwnd = *found;

    if (cfg.mode == 1 && !mode1_send_title_ok(hwnd, cfg)) {
        const std::string title = strip(platform::window_text(services_.window, hwnd));
        throw SendError("Send target title mismatch got=" + quoted(title) + " want=" + quoted(needle));
    }

    cache_.set(hwnd);
    return hwnd;
}

bool ChatSender::cached_target_ok(Handle hwnd, const config::Config& cfg) {
    try {
        if (hwnd == 0 || !services_.window.is_window(hwnd)) return false;
        const std::uint32_t pid = services_.window.get_window_thread_process_id(hwnd).process_id;
        if (pid == 0) return false;
        const std::string image = services_.process.process_image_name(pid).value_or("");
        if (lower(image) != lower(cfg.send_process_name)) return false;
        return is_target_window(hwnd, cfg, {pid});
    } catch (const std::exception&) {
        return false;
    }
}

void ChatSender::click_ratio(Handle hwnd, double ratio_x, double ratio_y, double pause) {
    const platform::Rect r = services_.window.get_window_rect(hwnd);
    const long width = r.right - r.left;
    const long height = r.bottom - r.top;
    if (width <= 0 || height <= 0) throw SendError("Invalid window size");
    services_.input.click_at(relative_point(r.left, r.top, width, height, ratio_x, ratio_y));
    services_.clock.sleep(pause);
}

void ChatSender::set_topmost(Handle hwnd, bool enabled) {
    const Handle insert_after = enabled ? platform::kHwndTopmost : platform::kHwndNoTopmost;
    const unsigned flags = platform::kSwpNoMove | platform::kSwpNoSize | platform::kSwpShowWindow;
    if (!services_.window.set_window_pos(hwnd, insert_after, 0, 0, 0, 0, flags))
        throw platform::PlatformError("SetWindowPos failed");
}

}  // namespace qv::send
