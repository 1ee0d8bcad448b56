#include "platform/sim/sim_desktop.h"

#include <algorithm>
#include <cstring>

#include "base/utf.h"

namespace qv::platform::sim {

namespace {

constexpr Address kHighBase = 0x7FF6'1230'0000ull;  // 64-bit processes: far above 4 GiB
constexpr Address kLowBase = 0x0052'0000ull;        // 32-bit processes: below 4 GiB
constexpr Address kPage = 0x1000;

std::string message_name(unsigned msg) {
    switch (msg) {
        case kWmGetText: return "WM_GETTEXT";
        case kWmGetTextLength: return "WM_GETTEXTLENGTH";
        case kEmGetTextRange: return "EM_GETTEXTRANGE";
        default: return "WM_" + std::to_string(msg);
    }
}

bool contains(const Rect& r, Point pt) {
    return pt.x >= r.left && pt.x < r.right && pt.y >= r.top && pt.y < r.bottom;
}

std::int32_t read_i32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return static_cast<std::int32_t>(v);
}

std::uint64_t read_u(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// ---------------------------------------------------------------- UI Automation elements

std::u16string SimUiaElement::current_name() {
    if (gone) throw ComError("UI Automation element not available", kUIA_E_ELEMENTNOTAVAILABLE);
    if ((desk_ && desk_->enter("UIA.CurrentName")) || name_fails)
        throw ComError("CurrentName failed", kE_FAIL);
    return name;
}

std::u16string SimUiaElement::current_class_name() {
    if (gone) throw ComError("UI Automation element not available", kUIA_E_ELEMENTNOTAVAILABLE);
    if ((desk_ && desk_->enter("UIA.CurrentClassName")) || class_name_fails)
        throw ComError("CurrentClassName failed", kE_FAIL);
    return class_name;
}

Handle SimUiaElement::current_native_window_handle() {
    if (gone) throw ComError("UI Automation element not available", kUIA_E_ELEMENTNOTAVAILABLE);
    if ((desk_ && desk_->enter("UIA.CurrentNativeWindowHandle")) || handle_fails)
        throw ComError("CurrentNativeWindowHandle failed", kE_FAIL);
    return native_handle;
}

std::optional<std::u16string> SimUiaElement::text_pattern_text() {
    if (gone) throw ComError("UI Automation element not available", kUIA_E_ELEMENTNOTAVAILABLE);
    if ((desk_ && desk_->enter("UIA.TextPattern")) || text_fails)
        throw ComError("GetText failed", kE_FAIL);
    return text_pattern;
}

// ---------------------------------------------------------------- building

SimDesktop::SimDesktop() = default;

std::uint32_t SimDesktop::add_process(const std::string& image_name, bool is_32bit) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::uint32_t pid = next_pid_;
    next_pid_ += 4;
    SimProcess p;
    p.pid = pid;
    p.image_name = image_name;
    p.is_32bit = is_32bit;
    p.next_alloc = is_32bit ? kLowBase : kHighBase;
    processes_[pid] = std::move(p);
    return pid;
}

SimProcess& SimDesktop::process(std::uint32_t pid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = processes_.find(pid);
    if (it == processes_.end()) throw PlatformError("no simulated process " + std::to_string(pid));
    return it->second;
}

void SimDesktop::end_process(std::uint32_t pid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<Handle> tops;
    for (Handle h : z_order_)
        if (windows_.at(h).pid == pid) tops.push_back(h);
    for (Handle h : tops) destroy_window(h);
    // Handles to it stay open (as on Windows) but no longer work.
    processes_.erase(pid);
}

Handle SimDesktop::add_window(std::uint32_t pid, const std::string& class_name, const std::string& title,
                              Rect rect, bool visible) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    SimWindow w;
    w.hwnd = next_hwnd_;
    next_hwnd_ += 0x10;
    w.pid = pid;
    w.tid = pid + 1;
    w.class_name = utf8_to_utf16(class_name);
    w.text = utf8_to_utf16(title);
    w.rect = rect;
    w.visible = visible;
    Handle h = w.hwnd;
    windows_[h] = std::move(w);
    z_order_.push_back(h);
    raise_in_band(h);
    return h;
}

Handle SimDesktop::add_child(Handle parent, const std::string& class_name, const std::string& text, Rect rect,
                             bool visible) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    SimWindow& p = window(parent);
    SimWindow w;
    w.hwnd = next_hwnd_;
    next_hwnd_ += 0x10;
    w.parent = parent;
    w.pid = p.pid;
    w.tid = p.tid;
    w.class_name = utf8_to_utf16(class_name);
    w.text = utf8_to_utf16(text);
    w.rect = rect;
    w.visible = visible;
    Handle h = w.hwnd;
    p.children.push_back(h);
    windows_[h] = std::move(w);
    return h;
}

void SimDesktop::destroy_window(Handle hwnd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    SimWindow* w = find(hwnd);
    if (!w) return;
    std::vector<Handle> kids = w->children;
    for (Handle c : kids) destroy_window(c);
    w = find(hwnd);
    if (w->parent) {
        if (SimWindow* p = find(w->parent)) {
            auto& ch = p->children;
            ch.erase(std::remove(ch.begin(), ch.end(), hwnd), ch.end());
        }
    } else {
        z_order_.erase(std::remove(z_order_.begin(), z_order_.end(), hwnd), z_order_.end());
    }
    if (foreground_ == hwnd) foreground_ = 0;
    windows_.erase(hwnd);
}

SimWindow& SimDesktop::window(Handle hwnd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    SimWindow* w = find(hwnd);
    if (!w) throw PlatformError("no simulated window " + std::to_string(hwnd));
    return *w;
}

void SimDesktop::set_text(Handle hwnd, std::u16string text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    window(hwnd).text = std::move(text);
}

void SimDesktop::set_text_utf8(Handle hwnd, const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    window(hwnd).text = utf8_to_utf16(text);
}

std::shared_ptr<SimUiaElement> SimDesktop::add_uia_window(const std::string& name, const std::string& class_name,
                                                          Handle native_handle) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto e = std::make_shared<SimUiaElement>();
    e->name = utf8_to_utf16(name);
    e->class_name = utf8_to_utf16(class_name);
    e->native_handle = native_handle;
    e->desk_ = this;
    uia_roots_.push_back(e);
    return e;
}

std::shared_ptr<SimUiaElement> SimDesktop::add_uia_child(const std::shared_ptr<SimUiaElement>& parent,
                                                         const std::string& name, bool list_item,
                                                         const std::string& class_name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto e = std::make_shared<SimUiaElement>();
    e->name = utf8_to_utf16(name);
    e->class_name = utf8_to_utf16(class_name);
    e->list_item = list_item;
    e->desk_ = this;
    parent->children.push_back(e);
    return e;
}

// ---------------------------------------------------------------- observation and faults

int SimDesktop::calls(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
}

void SimDesktop::clear_journal() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    journal_.clear();
    messages_.clear();
    memory_writes_.clear();
}

std::size_t SimDesktop::live_blocks(std::uint32_t pid) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = processes_.find(pid);
    return it == processes_.end() ? 0 : it->second.blocks.size();
}

void SimDesktop::fail_on(const std::string& name, int nth) { throw_on(name, nth, nullptr); }

void SimDesktop::throw_on(const std::string& name, int nth, std::function<void()> thrower) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Fault& f = faults_[name];
    if (nth <= 0) {
        f.always = true;
        f.always_thrower = std::move(thrower);
    } else {
        f.nth[nth] = std::move(thrower);
    }
}

void SimDesktop::clear_faults() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    faults_.clear();
}

void SimDesktop::before(const std::string& name, std::function<void(int)> hook) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    hooks_[name].push_back(std::move(hook));
}

void SimDesktop::at(double at_monotonic, std::function<void()> action) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    timed_.emplace_back(at_monotonic, std::move(action));
}

bool SimDesktop::enter(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int n = ++counts_[name];
    journal_.push_back(name);
    if (clock_ && !timed_.empty()) {
        double now = clock_->monotonic();
        std::vector<std::function<void()>> due;
        for (auto it = timed_.begin(); it != timed_.end();) {
            if (it->first <= now) {
                due.push_back(std::move(it->second));
                it = timed_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& a : due) a();
    }
    auto hk = hooks_.find(name);
    if (hk != hooks_.end()) {
        auto hooks = hk->second;  // a hook may register further hooks
        for (auto& h : hooks) h(n);
    }
    auto ft = faults_.find(name);
    if (ft == faults_.end()) return false;
    const Fault& f = ft->second;
    auto hit = f.nth.find(n);
    if (hit != f.nth.end()) {
        if (hit->second) hit->second();
        return true;
    }
    if (!f.always) return false;
    if (f.always_thrower) f.always_thrower();
    return true;
}

void SimDesktop::fail_throw(const std::string& name) { throw PlatformError(name + " failed"); }

// ---------------------------------------------------------------- window helpers

SimWindow* SimDesktop::find(Handle hwnd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = windows_.find(hwnd);
    return it == windows_.end() ? nullptr : &it->second;
}

SimWindow& SimDesktop::must(Handle hwnd, const char* call) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    SimWindow* w = find(hwnd);
    if (!w) throw PlatformError(std::string(call) + " failed: invalid window handle", 1400);
    return *w;
}

Handle SimDesktop::root_of(Handle hwnd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    SimWindow* w = find(hwnd);
    while (w && w->parent) w = find(w->parent);
    return w ? w->hwnd : 0;
}

void SimDesktop::raise_in_band(Handle top) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = std::find(z_order_.begin(), z_order_.end(), top);
    if (it == z_order_.end()) return;
    z_order_.erase(it);
    bool topmost = windows_.at(top).topmost;
    auto pos = z_order_.begin();
    if (!topmost)
        while (pos != z_order_.end() && windows_.at(*pos).topmost) ++pos;
    z_order_.insert(pos, top);
}

void SimDesktop::lower_to_bottom(Handle top) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = std::find(z_order_.begin(), z_order_.end(), top);
    if (it == z_order_.end()) return;
    z_order_.erase(it);
    windows_.at(top).topmost = false;
    z_order_.push_back(top);
}

void SimDesktop::drop_foreground_if(Handle top) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (foreground_ != top) return;
    foreground_ = 0;
    for (Handle h : z_order_) {
        const SimWindow& w = windows_.at(h);
        if (h != top && w.visible && !w.minimized) {
            foreground_ = h;
            break;
        }
    }
}

void SimDesktop::collect_children(Handle parent, std::vector<Handle>& out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    SimWindow* p = find(parent);
    if (!p) return;
    for (Handle c : p->children) {
        out.push_back(c);
        collect_children(c, out);
    }
}

Handle SimDesktop::deepest_child_at(Handle parent, Point pt) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (Handle c : windows_.at(parent).children) {
        const SimWindow& w = windows_.at(c);
        if (w.visible && contains(w.rect, pt)) return deepest_child_at(c, pt);
    }
    return parent;
}

// ---------------------------------------------------------------- WindowApi

std::vector<Handle> SimDesktop::enum_windows() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("EnumWindows")) fail_throw("EnumWindows");
    return z_order_;
}

std::vector<Handle> SimDesktop::enum_child_windows(Handle parent) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("EnumChildWindows")) fail_throw("EnumChildWindows");
    std::vector<Handle> out;
    collect_children(parent, out);
    return out;
}

bool SimDesktop::is_window(Handle hwnd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("IsWindow")) return false;
    return find(hwnd) != nullptr;
}

bool SimDesktop::is_window_visible(Handle hwnd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("IsWindowVisible")) return false;
    SimWindow* w = find(hwnd);
    if (!w) return false;
    for (; w; w = w->parent ? find(w->parent) : nullptr)
        if (!w->visible) return false;
    return true;
}

bool SimDesktop::is_iconic(Handle hwnd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("IsIconic")) return false;
    SimWindow* w = find(hwnd);
    return w && w->minimized;
}

std::u16string SimDesktop::get_window_text(Handle hwnd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("GetWindowText")) fail_throw("GetWindowText");
    return must(hwnd, "GetWindowText").text;
}

std::u16string SimDesktop::get_class_name(Handle hwnd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("GetClassName")) fail_throw("GetClassName");
    return must(hwnd, "GetClassName").class_name;
}

Rect SimDesktop::get_window_rect(Handle hwnd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("GetWindowRect")) fail_throw("GetWindowRect");
    return must(hwnd, "GetWindowRect").rect;
}

ThreadProcessId SimDesktop::get_window_thread_process_id(Handle hwnd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("GetWindowThreadProcessId")) fail_throw("GetWindowThreadProcessId");
    SimWindow& w = must(hwnd, "GetWindowThreadProcessId");
    return {w.tid, w.pid};
}

Handle SimDesktop::get_ancestor(Handle hwnd, unsigned flags) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("GetAncestor")) fail_throw("GetAncestor");
    SimWindow* w = find(hwnd);
    if (!w) return 0;
    if (flags == kGaParent) return w->parent;
    return root_of(hwnd);
}

Handle SimDesktop::get_parent(Handle hwnd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("GetParent")) fail_throw("GetParent");
    SimWindow* w = find(hwnd);
    return w ? w->parent : 0;
}

WindowPlacement SimDesktop::get_window_placement(Handle hwnd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("GetWindowPlacement")) fail_throw("GetWindowPlacement");
    SimWindow& w = must(hwnd, "GetWindowPlacement");
    WindowPlacement wp;
    wp.show_cmd = w.minimized ? kSwShowMinimized : (w.maximized ? kSwShowMaximized : kSwShowNormal);
    wp.normal_position = w.rect;
    return wp;
}

Handle SimDesktop::window_from_point(Point pt) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("WindowFromPoint")) fail_throw("WindowFromPoint");
    for (Handle h : z_order_) {
        const SimWindow& w = windows_.at(h);
        if (w.visible && !w.minimized && contains(w.rect, pt)) return deepest_child_at(h, pt);
    }
    return 0;
}

Handle SimDesktop::get_foreground_window() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("GetForegroundWindow")) fail_throw("GetForegroundWindow");
    return foreground_;
}

bool SimDesktop::set_foreground_window(Handle hwnd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("SetForegroundWindow")) return false;
    Handle top = root_of(hwnd);
    if (!top) return false;
    if (foreground_policy && !foreground_policy(top)) return false;
    foreground_ = top;
    raise_in_band(top);
    return true;
}

bool SimDesktop::bring_window_to_top(Handle hwnd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("BringWindowToTop")) return false;
    Handle top = root_of(hwnd);
    if (!top) return false;
    raise_in_band(top);
    return true;
}

bool SimDesktop::show_window(Handle hwnd, int cmd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("ShowWindow")) return false;
    SimWindow* w = find(hwnd);
    if (!w) return false;
    bool was_visible = w->visible;
    switch (cmd) {
        case kSwHide:
            w->visible = false;
            if (!w->parent) drop_foreground_if(hwnd);
            break;
        case kSwMinimize:
        case kSwShowMinimized:
        case kSwShowMinNoActive:
            w->visible = true;
            w->minimized = true;
            if (!w->parent) drop_foreground_if(hwnd);
            break;
        case kSwShowMaximized:
            w->visible = true;
            w->minimized = false;
            w->maximized = true;
            break;
        case kSwRestore:
        case kSwShowNormal:
            w->visible = true;
            if (w->minimized)
                w->minimized = false;
            else
                w->maximized = false;
            break;
        default:  // SW_SHOW, SW_SHOWNA, SW_SHOWNOACTIVATE and others
            w->visible = true;
            break;
    }
    const bool activating = cmd == kSwShow || cmd == kSwRestore || cmd == kSwShowNormal || cmd == kSwShowMaximized;
    if (activating && show_window_activates && !w->parent && (!foreground_policy || foreground_policy(hwnd))) {
        foreground_ = hwnd;
        raise_in_band(hwnd);
    }
    return was_visible;
}

bool SimDesktop::set_window_pos(Handle hwnd, Handle insert_after, int x, int y, int cx, int cy, unsigned flags) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("SetWindowPos")) return false;
    SimWindow* w = find(hwnd);
    if (!w) return false;
    if (!(flags & kSwpNoMove)) {
        long width = w->rect.right - w->rect.left, height = w->rect.bottom - w->rect.top;
        w->rect = {x, y, x + width, y + height};
    }
    if (!(flags & kSwpNoSize)) {
        w->rect.right = w->rect.left + cx;
        w->rect.bottom = w->rect.top + cy;
    }
    if (!(flags & kSwpNoZOrder) && !w->parent) {
        if (insert_after == kHwndTopmost) {
            w->topmost = true;
            raise_in_band(hwnd);
        } else if (insert_after == kHwndNoTopmost) {
            if (w->topmost) {
                w->topmost = false;
                raise_in_band(hwnd);
            }
        } else if (insert_after == kHwndBottom) {
            lower_to_bottom(hwnd);
        } else if (insert_after == kHwndTop) {
            raise_in_band(hwnd);
        }
    }
    if (flags & kSwpShowWindow) w->visible = true;
    if (flags & kSwpHideWindow) w->visible = false;
    return true;
}

std::uint32_t SimDesktop::get_current_thread_id() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    enter("GetCurrentThreadId");
    return current_thread_id_;
}

bool SimDesktop::attach_thread_input(std::uint32_t from_thread, std::uint32_t to_thread, bool attach) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("AttachThreadInput")) return false;
    if (from_thread == 0 || to_thread == 0 || from_thread == to_thread) return false;
    auto key = std::make_pair(from_thread, to_thread);
    if (attach) {
        attached_.insert(key);
        return true;
    }
    return attached_.erase(key) != 0;
}

std::intptr_t SimDesktop::send_message(Handle hwnd, unsigned msg, std::uintptr_t wparam, std::intptr_t lparam) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bool fail = enter("SendMessageW");
    fail = enter(message_name(msg)) || fail;
    messages_.push_back({hwnd, msg, wparam, lparam});
    if (fail) fail_throw("SendMessageW");
    SimWindow* w = find(hwnd);
    if (!w) return 0;
    if (hung_threads_.count(w->tid)) {
        // Our wait ends; the message stays queued in the window's thread.
        // Only EM_GETTEXTRANGE has an effect later: a WM_GETTEXT reply is
        // dropped by the system once the sender has given up.
        if (msg == kEmGetTextRange) pending_.push_back({hwnd, msg, wparam, lparam});
        throw MessageTimeoutError("SendMessage timed out: the window did not answer within 3 s", 1460);
    }
    bool missed = false;
    return run_message(*w, msg, wparam, lparam, &missed);
}

std::intptr_t SimDesktop::run_message(SimWindow& window, unsigned msg, std::uintptr_t wparam, std::intptr_t lparam,
                                      bool* missed_memory) {
    SimWindow* w = &window;
    const std::u16string& text = w->text;
    switch (msg) {
        case kWmGetTextLength:
            return static_cast<std::intptr_t>(text.size());
        case kWmGetText: {
            if (wparam == 0 || lparam == 0) return 0;
            auto* buf = reinterpret_cast<char16_t*>(lparam);
            std::size_t n = std::min<std::size_t>(text.size(), wparam - 1);
            std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), buf);
            buf[n] = 0;
            return static_cast<std::intptr_t>(n);
        }
        case kEmGetTextRange: {
            // The range header lies in the window's own process, laid out at
            // that process's pointer width.
            auto pit = processes_.find(w->pid);
            if (pit == processes_.end()) return 0;
            SimProcess& p = pit->second;
            std::size_t header_size = p.is_32bit ? 12 : 16;
            std::size_t off = 0;
            MemoryBlock* hb = block_at(p, static_cast<Address>(lparam), header_size, &off);
            if (!hb) {
                *missed_memory = true;
                return 0;
            }
            const std::uint8_t* hdr = hb->bytes.data() + off;
            std::int32_t cp_min = read_i32(hdr);
            std::int32_t cp_max = read_i32(hdr + 4);
            Address dest = read_u(hdr + 8, p.is_32bit ? 4 : 8);
            std::int64_t len = static_cast<std::int64_t>(text.size());
            std::int64_t end = (cp_max < 0 && cp_min == 0) ? len : std::min<std::int64_t>(cp_max, len);
            std::int64_t start = std::max<std::int32_t>(cp_min, 0);
            std::int64_t count = std::max<std::int64_t>(0, end - start);
            std::size_t doff = 0;
            MemoryBlock* db = block_at(p, dest, static_cast<std::size_t>(2 * (count + 1)), &doff);
            if (!db) {
                *missed_memory = true;
                return 0;
            }
            std::uint8_t* out = db->bytes.data() + doff;
            for (std::int64_t i = 0; i < count; ++i) {
                char16_t u = text[static_cast<std::size_t>(start + i)];
                out[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
                out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
            }
            out[2 * count] = 0;
            out[2 * count + 1] = 0;
            return static_cast<std::intptr_t>(count);
        }
        default:
            return 0;
    }
}

bool SimDesktop::window_responds(Handle hwnd, unsigned) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("WM_NULL")) return false;
    SimWindow* w = find(hwnd);
    return w && !hung_threads_.count(w->tid);
}

void SimDesktop::set_hung(Handle hwnd, bool hung) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::uint32_t tid = must(hwnd, "set_hung").tid;
    if (hung) {
        hung_threads_.insert(tid);
        return;
    }
    hung_threads_.erase(tid);
    std::vector<SentMessage> due;
    for (auto it = pending_.begin(); it != pending_.end();) {
        SimWindow* w = find(it->hwnd);
        if (w && w->tid != tid) {
            ++it;
            continue;
        }
        if (w) due.push_back(*it);
        it = pending_.erase(it);
    }
    for (const SentMessage& m : due) {
        bool missed = false;
        run_message(*find(m.hwnd), m.msg, m.wparam, m.lparam, &missed);
        if (missed) ++stray_writes_;
    }
}

// ---------------------------------------------------------------- ProcessApi

std::vector<ProcessEntry> SimDesktop::enumerate_processes() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("CreateToolhelp32Snapshot")) fail_throw("CreateToolhelp32Snapshot");
    std::vector<ProcessEntry> out;
    for (const auto& [pid, p] : processes_) out.push_back({pid, p.image_name});
    return out;
}

std::optional<std::string> SimDesktop::process_image_name(std::uint32_t pid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("QueryFullProcessImageName")) return std::nullopt;
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second.image_name;
}

Handle SimDesktop::open_process(std::uint32_t access, bool, std::uint32_t pid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("OpenProcess")) return 0;
    auto it = processes_.find(pid);
    if (it == processes_.end() || it->second.deny_open) return 0;
    Handle h = next_handle_;
    next_handle_ += 4;
    handles_[h] = {pid, access};
    return h;
}

bool SimDesktop::close_handle(Handle handle) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("CloseHandle")) return false;
    return handles_.erase(handle) != 0;
}

SimDesktop::OpenHandle* SimDesktop::handle_entry(Handle h) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = handles_.find(h);
    if (it == handles_.end() || processes_.count(it->second.pid) == 0) return nullptr;
    return &it->second;
}

bool SimDesktop::is_wow64_process(Handle process, bool* wow64) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("IsWow64Process")) return false;
    OpenHandle* h = handle_entry(process);
    if (!h || !(h->access & (kProcessQueryInformation | kProcessQueryLimitedInformation))) return false;
    SimProcess& p = processes_.at(h->pid);
    if (p.deny_query) return false;
    *wow64 = p.is_32bit;
    return true;
}

MemoryBlock* SimDesktop::block_at(SimProcess& p, Address address, std::size_t size, std::size_t* offset) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = p.blocks.upper_bound(address);
    if (it == p.blocks.begin()) return nullptr;
    --it;
    Address base = it->first;
    std::size_t len = it->second.bytes.size();
    if (address < base || address - base > len || len - (address - base) < size) return nullptr;
    *offset = static_cast<std::size_t>(address - base);
    return &it->second;
}

Address SimDesktop::virtual_alloc_ex(Handle process, Address address, std::size_t size,
                                     std::uint32_t allocation_type, std::uint32_t protect) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("VirtualAllocEx")) return 0;
    OpenHandle* h = handle_entry(process);
    if (!h || !(h->access & kProcessVmOperation) || size == 0 || address != 0) return 0;
    if (!(allocation_type & kMemCommit) || protect != kPageReadWrite) return 0;
    SimProcess& p = processes_.at(h->pid);
    Address base = p.next_alloc;
    p.next_alloc += (size + kPage - 1) / kPage * kPage + kPage;
    p.blocks[base].bytes.assign(size, 0);
    return base;
}

bool SimDesktop::virtual_free_ex(Handle process, Address address, std::size_t size, std::uint32_t free_type) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("VirtualFreeEx")) return false;
    OpenHandle* h = handle_entry(process);
    if (!h || !(h->access & kProcessVmOperation)) return false;
    if (free_type != kMemRelease || size != 0) return false;
    return processes_.at(h->pid).blocks.erase(address) != 0;
}

bool SimDesktop::write_process_memory(Handle process, Address address, const void* data, std::size_t size,
                                      std::size_t* written) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("WriteProcessMemory")) return false;
    OpenHandle* h = handle_entry(process);
    if (!h || (h->access & (kProcessVmWrite | kProcessVmOperation)) != (kProcessVmWrite | kProcessVmOperation))
        return false;
    SimProcess& p = processes_.at(h->pid);
    std::size_t off = 0;
    MemoryBlock* b = block_at(p, address, size, &off);
    if (!b) return false;
    const auto* src = static_cast<const std::uint8_t*>(data);
    std::copy(src, src + size, b->bytes.begin() + static_cast<std::ptrdiff_t>(off));
    memory_writes_.push_back({p.pid, address, std::vector<std::uint8_t>(src, src + size)});
    if (written) *written = size;
    return true;
}

bool SimDesktop::read_process_memory(Handle process, Address address, void* buffer, std::size_t size,
                                     std::size_t* read) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("ReadProcessMemory")) return false;
    OpenHandle* h = handle_entry(process);
    if (!h || !(h->access & kProcessVmRead)) return false;
    SimProcess& p = processes_.at(h->pid);
    std::size_t off = 0;
    MemoryBlock* b = block_at(p, address, size, &off);
    if (!b) return false;
    std::memcpy(buffer, b->bytes.data() + off, size);
    if (read) *read = size;
    return true;
}

std::optional<std::uint32_t> SimDesktop::integrity_level(std::uint32_t pid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("GetTokenInformation")) return std::nullopt;
    if (pid == 0) return own_integrity;
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second.integrity;
}

// ---------------------------------------------------------------- ComApi

HResult SimDesktop::co_initialize_ex(std::uint32_t flags) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enter("CoInitializeEx")) return kE_FAIL;
    if (!co_initialize_results.empty()) {
        HResult hr = co_initialize_results.front();
        co_initialize_results.erase(co_initialize_results.begin());
        return hr;
    }
    return apartments_.enter(flags);
}

void SimDesktop::co_uninitialize() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    enter("CoUninitialize");
    apartments_.leave();
}

std::string SimDesktop::hresult_message(HResult hr) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    switch (hr) {
        case kE_FAIL: return "Unspecified error";
        case kE_NOINTERFACE: return "No such interface supported";
        case kRPC_E_CHANGED_MODE: return "Cannot change thread mode after it is set.";
        default: return "";
    }
}

// ---------------------------------------------------------------- UiaApi

void SimDesktop::ensure_client() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (client_alive_) return;
    if (enter("UIA.CreateClient")) throw ComError("CoCreateInstance(CUIAutomation) failed", kE_FAIL);
    client_alive_ = true;
    ++clients_created_;
}

std::vector<UiaElementPtr> SimDesktop::root_children() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ensure_client();
    if (enter("UIA.RootChildren")) throw FindAllError("FindAll failed", kE_FAIL);
    return {uia_roots_.begin(), uia_roots_.end()};
}

std::vector<UiaElementPtr> SimDesktop::find_list_items(UiaElement& window) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ensure_client();
    if (enter("UIA.FindAll(ListItem)")) throw FindAllError("FindAll failed", kE_FAIL);
    std::vector<UiaElementPtr> out;
    auto* root = dynamic_cast<SimUiaElement*>(&window);
    if (!root) return out;
    std::function<void(SimUiaElement&)> walk = [&](SimUiaElement& e) {
        for (auto& c : e.children) {
            if (c->list_item) out.push_back(c);
            walk(*c);
        }
    };
    walk(*root);
    return out;
}

void SimDesktop::reset_client() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    enter("UIA.ResetClient");
    client_alive_ = false;
}

}  // namespace qv::platform::sim
