// Target lookup among the top-level windows and the focus predicates.

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/repr.h"
#include "base/text.h"
#include "send/ui.h"

namespace qv::send {

namespace {

bool is_mode1(const config::Config& cfg) { return cfg.mode == 1; }

}  // namespace

TargetCache& process_target_cache() {
    static TargetCache cache;
    return cache;
}

ChatSender::ChatSender(SendServices services, TargetCache& cache) : services_(services), cache_(cache) {}

Point relative_point(long left, long top, long width, long height, double ratio_x, double ratio_y) {
    auto offset = [](long base, long size, double ratio) {
        double product = static_cast<double>(size) * ratio;
        if (std::isnan(product)) throw ValueError("cannot convert float NaN to integer");
        if (std::isinf(product)) throw ValueError("cannot convert float infinity to integer");
        double value = static_cast<double>(base) + std::trunc(product);
        if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
            throw ValueError("screen coordinate out of range");
        return static_cast<long>(value);
    };
    return Point{offset(left, width, ratio_x), offset(top, height, ratio_y)};
}

std::set<std::uint32_t> ChatSender::process_pids(const std::string& process_name) {
    return platform::process_pids(services_.process, process_name);
}

bool ChatSender::is_process_running(const std::string& process_name) { return !process_pids(process_name).empty(); }

std::optional<Handle> ChatSender::find_target_window(const config::Config& cfg) {
    if (strip(cfg.send_window_title).empty()) throw SendError("Send window title is required");
    const std::set<std::uint32_t> pids = process_pids(cfg.send_process_name);
    if (pids.empty()) return std::nullopt;
    const std::vector<Handle> matches =
        collect_matches([&](Handle hwnd) { return is_target_window(hwnd, cfg, pids); });
    if (matches.empty()) return std::nullopt;

    if (is_mode1(cfg)) {
        if (matches.size() == 1) return matches.front();
        std::vector<std::string> titles;
        for (Handle h : matches) titles.push_back(strip(platform::window_text(services_.window, h)));
        std::sort(titles.begin(), titles.end());  // UTF-8 byte order is code-point order
        titles.erase(std::unique(titles.begin(), titles.end()), titles.end());
        throw SendError("Ambiguous send windows matching " + quoted(cfg.send_window_title) + ": " +
                        quoted_list(titles));
    }

    Handle best = matches.front();
    long long best_score = rank_window(best);
    for (std::size_t i = 1; i < matches.size(); ++i) {
        long long score = rank_window(matches[i]);
        if (score > best_score) {
            best = matches[i];
            best_score = score;
        }
    }
    return best;
}

bool ChatSender::is_target_window(Handle hwnd, const config::Config& cfg, const std::set<std::uint32_t>& pids) {
    const std::string title = strip(platform::window_text(services_.window, hwnd));
    const std::string needle = strip(cfg.send_window_title);
    if (needle.empty()) return false;
    if (is_mode1(cfg)) {
        if (!services_.window.is_window_visible(hwnd)) return false;
        if (lower(title) != lower(needle)) return false;
    } else {
        if (lower(title).find(lower(needle)) == std::string::npos) return false;
    }
    const auto ids = services_.window.get_window_thread_process_id(hwnd);
    return pids.count(ids.process_id) != 0;
}

std::vector<Handle> ChatSender::collect_matches(const std::function<bool(Handle)>& matcher) {
    std::vector<Handle> found;
    for (Handle hwnd : services_.window.enum_windows()) {
        bool yes = false;
        try {
            yes = matcher(hwnd);
        } catch (const std::exception&) {
            yes = false;
        }
        if (yes) found.push_back(hwnd);
    }
    return found;
}

long long ChatSender::rank_window(Handle hwnd) {
    long long score = 0;
    try {
        if (services_.window.is_window_visible(hwnd)) score += 4;
        if (!services_.window.is_iconic(hwnd)) score += 2;
        const platform::Rect r = services_.window.get_window_rect(hwnd);
        long long w = static_cast<long long>(r.right) - r.left;
        long long h = static_cast<long long>(r.bottom) - r.top;
        long long area = std::max(0LL, w * h);  // a negative area counts as none
        score += area / 10000;
    } catch (const std::exception&) {
    }
    return score;
}

Handle ChatSender::window_root(Handle hwnd) {
    if (hwnd == 0) return 0;
    try {
        Handle root = services_.window.get_ancestor(hwnd, platform::kGaRoot);
        return root != 0 ? root : hwnd;
    } catch (const std::exception&) {
        return hwnd;
    }
}

bool ChatSender::mode1_send_title_ok(Handle hwnd, const config::Config& cfg) {
    const std::string needle = strip(cfg.send_window_title);
    if (needle.empty()) return false;
    const std::string title = strip(platform::window_text(services_.window, hwnd));
    return lower(title) == lower(needle);
}

bool ChatSender::send_focus_ok(Handle target, Handle fg, Handle under, const config::Config& cfg) {
    if (is_mode1(cfg)) {
        return window_root(fg) == target && window_root(under) == target && mode1_send_title_ok(target, cfg);
    }
    return same_app(target, fg) && same_app(target, under);
}

bool ChatSender::same_app(Handle target, Handle hwnd) {
    if (hwnd == 0 || target == 0) return false;
    if (hwnd == target) return true;
    try {
        if (services_.window.get_ancestor(hwnd, platform::kGaRoot) == target) return true;
        const std::uint32_t target_pid = services_.window.get_window_thread_process_id(target).process_id;
        const std::uint32_t pid = services_.window.get_window_thread_process_id(hwnd).process_id;
        return target_pid == pid;
    } catch (const std::exception& e) {
        throw SendError(std::string("Failed to compare send target windows: ") + e.what(),
                        std::current_exception());
    }
}

bool ChatSender::click_hits_target(Handle hwnd, long x, long y) {
    Handle under = 0;
    try {
        under = services_.window.window_from_point(Point{x, y});
    } catch (const std::exception&) {
        return false;
    }
    return window_root(under) == hwnd;
}

}  // namespace qv::send
