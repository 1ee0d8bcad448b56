#include "platform/sim/sim_input.h"

#include <algorithm>

#include "base/utf.h"

namespace qv::platform::sim {

namespace {

bool contains(const Rect& r, Point pt) {
    return pt.x >= r.left && pt.x < r.right && pt.y >= r.top && pt.y < r.bottom;
}

}  // namespace

SimInput::SimInput(SimDesktop& desk, Clock& clock) : desk_(desk), clock_(clock) {
    desk_.set_clock(&clock_);
    previous_policy_ = desk_.foreground_policy;
    desk_.foreground_policy = [this](Handle top) {
        if (previous_policy_ && !previous_policy_(top)) return false;
        return foreground_allowed(top);
    };
}

SimInput::~SimInput() { desk_.foreground_policy = previous_policy_; }

// ---------------------------------------------------------------- helpers

void SimInput::call(const std::string& name) {
    apply_due();
    if (desk_.enter(name)) throw PlatformError(name + " failed");
    apply_due();  // a hook or timed action may have scripted something due now
}

void SimInput::apply_due() {
    double now = clock_.monotonic();
    std::stable_sort(script_.begin(), script_.end(),
                     [](const Scripted& a, const Scripted& b) { return a.at < b.at; });
    auto it = script_.begin();
    for (; it != script_.end() && it->at <= now; ++it) {
        if (it->where) cursor_ = *it->where;
        if (it->down) (it->vk == kVkRButton ? right_down_ : button_down_) = *it->down;
    }
    script_.erase(script_.begin(), it);
}

Handle SimInput::root(Handle hwnd) const {
    const auto& ws = desk_.windows();
    auto it = ws.find(hwnd);
    while (it != ws.end() && it->second.parent) it = ws.find(it->second.parent);
    return it == ws.end() ? 0 : it->first;
}

Handle SimInput::deepest_at(Handle parent, Point pt) const {
    for (Handle c : desk_.windows().at(parent).children) {
        const SimWindow& w = desk_.windows().at(c);
        if (w.visible && contains(w.rect, pt)) return deepest_at(c, pt);
    }
    return parent;
}

Handle SimInput::hit_test(Point pt) const {
    for (Handle h : desk_.z_order()) {
        const SimWindow& w = desk_.windows().at(h);
        if (w.visible && !w.minimized && contains(w.rect, pt)) return deepest_at(h, pt);
    }
    return 0;
}

bool SimInput::foreground_allowed(Handle top) {
    auto it = rules_.find(top);
    ForegroundRule rule = it == rules_.end() ? ForegroundRule::Allow : it->second;
    switch (rule) {
        case ForegroundRule::Allow: return true;
        case ForegroundRule::Never: return false;
        case ForegroundRule::AltOnly: return alt_down_;
        case ForegroundRule::AttachOnly: {
            auto w = desk_.windows().find(top);
            if (w == desk_.windows().end()) return false;
            for (const auto& [from, to] : desk_.attached_threads())
                if (to == w->second.tid) return true;
            return false;
        }
    }
    return true;
}

void SimInput::set_foreground_rule(Handle top, ForegroundRule rule) { rules_[top] = rule; }

Handle SimInput::key_target() {
    // The desktop keeps its foreground private; its getter is the only way
    // in (it shows in the journal as one more GetForegroundWindow call).
    Handle fg = 0;
    try {
        fg = desk_.get_foreground_window();
    } catch (const PlatformError&) {
        return 0;
    }
    if (focus_ && desk_.has_window(focus_) && root(focus_) == fg) return focus_;
    return fg;
}

std::string SimInput::buffer(Handle hwnd) const {
    auto it = buffers_.find(hwnd);
    return it == buffers_.end() ? std::string() : utf16_to_utf8(it->second);
}

std::vector<std::string> SimInput::transcript(Handle hwnd) const {
    auto it = transcripts_.find(hwnd);
    return it == transcripts_.end() ? std::vector<std::string>{} : it->second;
}

bool SimInput::button_down() {
    apply_due();
    return button_down_;
}

void SimInput::press_at(double at_monotonic, std::optional<Point> where, std::uint8_t vk) {
    script_.push_back({at_monotonic, true, where, vk});
}

void SimInput::release_at(double at_monotonic, std::optional<Point> where, std::uint8_t vk) {
    script_.push_back({at_monotonic, false, where, vk});
}

void SimInput::move_at(double at_monotonic, Point where) { script_.push_back({at_monotonic, std::nullopt, where}); }

void SimInput::vanish_at(double at_monotonic, Handle hwnd) {
    SimDesktop* desk = &desk_;
    desk_.at(at_monotonic, [desk, hwnd] { desk->destroy_window(hwnd); });
}

void SimInput::retitle_at(double at_monotonic, Handle hwnd, const std::string& title) {
    SimDesktop* desk = &desk_;
    desk_.at(at_monotonic, [desk, hwnd, title] {
        if (desk->has_window(hwnd)) desk->set_text_utf8(hwnd, title);
    });
}

void SimInput::appear_at(double at_monotonic, std::function<void()> create) {
    desk_.at(at_monotonic, std::move(create));
}

// ---------------------------------------------------------------- InputApi

void SimInput::keybd_event(std::uint8_t vk, std::uint8_t, std::uint32_t flags, std::uintptr_t) {
    apply_due();
    desk_.enter("keybd_event");  // keybd_event has no failure to report
    bool up = (flags & kKeyEventfKeyUp) != 0;
    key_events_.push_back({vk, up});
    if (vk == kVkMenu) alt_down_ = !up;
}

void SimInput::click_at(Point pt) {
    call("SendInput.Click");
    cursor_ = pt;
    clicks_.push_back(pt);
    Handle under = hit_test(pt);
    if (!under) return;
    focus_ = under;
    // A click activates its top-level window whatever the foreground rules say.
    Handle top = root(under);
    desk_.set_foreground(top);
}

void SimInput::press_ctrl_v() {
    call("SendInput.CtrlV");
    Handle target = key_target();
    if (target) buffers_[target] += clipboard_;
}

void SimInput::press_enter() {
    call("SendInput.Enter");
    Handle target = key_target();
    if (!target) return;
    std::string text = utf16_to_utf8(buffers_[target]);
    buffers_[target].clear();
    transcripts_[target].push_back(text);
    sent_.emplace_back(target, text);
}

Point SimInput::get_cursor_pos() {
    call("GetCursorPos");
    return cursor_;
}

std::uint16_t SimInput::get_async_key_state(int vk) {
    call("GetAsyncKeyState");
    if (vk == kVkLButton) return button_down_ ? kKeyDownBit : 0;
    if (vk == kVkRButton) return right_down_ ? kKeyDownBit : 0;
    if (vk == kVkMenu) return alt_down_ ? kKeyDownBit : 0;
    return 0;
}

bool SimInput::buttons_swapped() {
    call("GetSystemMetrics(SM_SWAPBUTTON)");
    return swapped_;
}

void SimInput::set_clipboard_text(const std::u16string& text) {
    call("OpenClipboard");
    call("SetClipboardData");
    clipboard_ = text;
}

std::u16string SimInput::get_clipboard_text() {
    call("OpenClipboard");
    call("GetClipboardData");
    return readback_ ? *readback_ : clipboard_;
}

}  // namespace qv::platform::sim
