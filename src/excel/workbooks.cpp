#include "excel/workbooks.h"

#include <filesystem>
#include <set>

#include "base/repr.h"
#include "base/text.h"

namespace qv::excel {

namespace {

using platform::DispatchPtr;

std::string forward_to_back(std::string s) {
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A network path ("\\server\share", "\\?\...", "\\.\...") once "/" reads as "\".
bool is_unc_like(const std::string& back) { return back.size() >= 2 && back[0] == '\\' && back[1] == '\\'; }

// A scheme of two or more characters before a colon ("https:", "file:").
bool is_url_like(const std::string& s) {
    if (s.empty() || !is_ascii_alpha(s[0])) return false;
    std::size_t i = 1;
    while (i < s.size() && (is_ascii_alpha(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '+' || s[i] == '-' ||
                            s[i] == '.'))
        ++i;
    return i >= 2 && i < s.size() && s[i] == ':';
}

bool has_drive(const std::string& s) { return s.size() >= 2 && is_ascii_alpha(s[0]) && s[1] == ':'; }

// The root part of an absolute Windows path: "C:\", "\\server\share\" or "\".
std::string root_of(const std::string& s, std::string* rest) {
    if (has_drive(s)) {
        bool rooted = s.size() >= 3 && s[2] == '\\';
        *rest = s.substr(rooted ? 3 : 2);
        return s.substr(0, 2) + (rooted ? "\\" : "");
    }
    if (is_unc_like(s)) {
        std::size_t server_end = s.find('\\', 2);
        std::size_t share_end = server_end == std::string::npos ? std::string::npos : s.find('\\', server_end + 1);
        if (share_end == std::string::npos) {
            *rest = "";
            return s + "\\";
        }
        *rest = s.substr(share_end + 1);
        return s.substr(0, share_end) + "\\";
    }
    if (!s.empty() && s[0] == '\\') {
        *rest = s.substr(1);
        return "\\";
    }
    *rest = s;
    return "";
}

// Drops empty and "." segments and takes ".." back one segment.
std::string normalise(const std::string& s) {
    std::string rest;
    std::string root = root_of(s, &rest);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find('\\', start);
        if (end == std::string::npos) end = rest.size();
        std::string seg = rest.substr(start, end - start);
        if (seg == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (root.empty()) parts.push_back(seg);
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        start = end + 1;
    }
    std::string out = root;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\\" : "") + parts[i];
    return out.empty() ? std::string(".") : out;
}

std::string expand_home(const std::string& s, const PathContext& ctx) {
    if (s.empty() || s[0] != '~' || !ctx.home) return s;
    std::size_t end = s.find('\\');
    if (end == std::string::npos) end = s.size();
    std::string user = s.substr(1, end - 1);
    std::string home = forward_to_back(*ctx.home);
    if (!user.empty()) {
        std::size_t cut = home.find_last_of('\\');
        std::string base = cut == std::string::npos ? home : home.substr(cut + 1);
        if (base != user) home = (cut == std::string::npos ? std::string() : home.substr(0, cut + 1)) + user;
    }
    return home + s.substr(end);
}

std::string make_absolute(const std::string& s, const PathContext& ctx) {
    std::string cwd = forward_to_back(ctx.current_dir);
    if (has_drive(s)) {
        if (s.size() >= 3 && s[2] == '\\') return s;
        // Drive-relative ("C:Book.xlsx"): against the current folder when it is on that drive.
        if (has_drive(cwd) && lower(cwd.substr(0, 1)) == lower(s.substr(0, 1))) return cwd + "\\" + s.substr(2);
        return s.substr(0, 2) + "\\" + s.substr(2);
    }
    if (!s.empty() && s[0] == '\\') {
        std::string rest;
        std::string root = root_of(cwd, &rest);
        if (has_drive(cwd) || is_unc_like(cwd)) return root.substr(0, root.size() - 1) + s;
        return s;
    }
    if (cwd.empty()) return s;
    return cwd + "\\" + s;
}

std::string lower_or_same(const std::string& s) {
    try {
        return lower(s);
    } catch (const std::exception&) {
        return s;  // not valid UTF-8: compared byte for byte
    }
}

// Leaves the apartment that the holder's thread entered, when it goes.
// Nothing here can report a failed leave: it is passed over.
class ApartmentLease {
public:
    explicit ApartmentLease(platform::Automation& com) : com_(com) {}
    ~ApartmentLease() {
        try {
            com_.uninitialize_apartment();
        } catch (...) {
        }
    }
    ApartmentLease(const ApartmentLease&) = delete;
    ApartmentLease& operator=(const ApartmentLease&) = delete;

private:
    platform::Automation& com_;
};

std::string strip_or_same(const std::string& s) {
    try {
        return strip(s);
    } catch (const std::exception&) {
        return s;
    }
}

}  // namespace

namespace detail {

std::string plain_path_form(const std::string& path) { return lower_or_same(forward_to_back(path)); }

std::string resolved_path_form(const std::string& path, const PathContext& context) {
    std::string s = forward_to_back(path);
    // A network or URL-like path stays as written: it is never taken apart
    // or completed, so comparing it can reach no other host.
    if (is_unc_like(s) || is_url_like(path)) return plain_path_form(path);
    s = expand_home(s, context);
    if (is_unc_like(s)) return lower_or_same(normalise(s));
    return lower_or_same(normalise(make_absolute(s, context)));
}

bool is_excel_application_rot_name(const std::string& display) {
    std::string s = lower_or_same(strip_or_same(display));
    return !s.empty() && s.find(EXCEL_APPLICATION_CLSID) != std::string::npos;
}

std::optional<long long> app_hwnd(platform::Dispatch& app) {
    try {
        return value_to_int(app.get("Hwnd"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace detail

Json OpenWorkbook::to_dict() const {
    Json sheet_list = Json::array();
    for (const auto& s : sheets) sheet_list.push_back(s);
    Json j = Json::object();
    j["name"] = name;
    j["full_name"] = full_name;
    j["sheets"] = std::move(sheet_list);
    return j;
}

PathContext PathContext::of_process(const Env& env) {
    PathContext ctx;
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) {
        auto u8 = cwd.u8string();
        ctx.current_dir.assign(u8.begin(), u8.end());
    }
    ctx.home = home_dir(env);
    return ctx;
}

bool workbook_matches_open(const std::string& config_workbook, const std::string& wb_name,
                           const std::string& wb_full_name) {
    return workbook_matches_open(config_workbook, wb_name, wb_full_name, PathContext::of_process());
}

bool workbook_matches_open(const std::string& config_workbook, const std::string& /*wb_name*/,
                           const std::string& wb_full_name, const PathContext& context) {
    const std::string cfg = strip_or_same(config_workbook);
    if (cfg.empty()) return false;
    const std::string open = strip_or_same(wb_full_name);
    if (open.empty()) return false;
    const std::string cfg_plain = detail::plain_path_form(cfg);
    const std::string open_plain = detail::plain_path_form(open);
    if (cfg_plain == open_plain) return true;
    const std::string cfg_resolved = detail::resolved_path_form(cfg, context);
    if (cfg_resolved == open_plain) return true;
    const std::string open_resolved = detail::resolved_path_form(open, context);
    return cfg_plain == open_resolved || cfg_resolved == open_resolved;
}

DispatchPtr pick_matching_workbook(const std::string& config_workbook, const std::vector<Candidate>& candidates,
                                   const PathContext* context) {
    const PathContext ctx = context ? *context : PathContext::of_process();
    for (const auto& c : candidates)
        if (workbook_matches_open(config_workbook, c.name, c.full_name, ctx)) return c.workbook;
    throw ExcelDisconnected("Workbook '" + config_workbook + "' is not open in Excel");
}

std::pair<std::string, std::string> workbook_identity(platform::Dispatch& wb) {
    std::string name = value_text(wb.get("Name"));
    try {
        return {name, value_text(wb.get("FullName"))};
    } catch (const std::exception& e) {
        throw ExcelBridgeError("Failed to read FullName for workbook " + qv::quoted(name) + ": " + e.what(),
                               std::current_exception());
    }
}

bool app_is_visible(platform::Dispatch& app) {
    try {
        return value_truthy(app.get("Visible"));
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<DispatchPtr> iter_excel_applications(platform::Automation& com) {
    std::vector<DispatchPtr> apps;
    std::set<long long> seen_hwnd;
    auto add = [&](const DispatchPtr& app) {
        if (auto hwnd = detail::app_hwnd(*app)) {
            if (!seen_hwnd.insert(*hwnd).second) return;
        }
        apps.push_back(app);
    };
    try {
        auto walk = com.running_objects();
        while (auto moniker = walk->next()) {
            std::string display;
            try {
                display = moniker->display_name();
            } catch (const std::exception&) {
                continue;
            }
            if (!detail::is_excel_application_rot_name(display)) continue;
            DispatchPtr obj;
            try {
                obj = moniker->object();
            } catch (const std::exception&) {
                continue;
            }
            if (obj) add(obj);
        }
    } catch (const std::exception&) {
        // The walk ends quietly; what it found stays.
    }
    try {
        if (auto active = com.active_object("Excel.Application")) add(active);
    } catch (const std::exception&) {
    }
    return apps;
}

std::vector<Candidate> workbook_candidates_from_visible_apps(const std::vector<DispatchPtr>& apps) {
    std::vector<Candidate> out;
    for (const auto& app : apps) {
        if (!app_is_visible(*app)) continue;
        long long count = 0;
        try {
            count = value_to_int(value_object(app->get("Workbooks"))->get("Count"));
        } catch (const std::exception&) {
            continue;
        }
        for (long long i = 1; i <= count; ++i) {
            DispatchPtr wb;
            try {
                wb = value_object(value_object(app->get("Workbooks"))->call("", {i}));
            } catch (const std::exception&) {
                continue;
            }
            try {
                auto [name, full_name] = workbook_identity(*wb);
                out.push_back(Candidate{std::move(name), std::move(full_name), wb});
            } catch (const ExcelBridgeError&) {
                throw;
            } catch (const std::exception&) {
                continue;
            }
        }
    }
    return out;
}

std::vector<OpenWorkbook> list_visible_open_workbooks(platform::Automation& com) {
    // The listing hands back plain texts: the apartment it enters is left
    // again once every object it reached is released (the guard is made
    // before them, so it goes after them).
    com.initialize_apartment();
    ApartmentLease lease(com);
    std::vector<Candidate> candidates;
    try {
        candidates = workbook_candidates_from_visible_apps(iter_excel_applications(com));
    } catch (const std::exception&) {
        return {};
    }
    std::vector<OpenWorkbook> out;
    std::set<std::string> seen;
    for (const auto& c : candidates) {
        if (!seen.insert(detail::plain_path_form(c.full_name)).second) continue;
        std::vector<std::string> sheets;
        try {
            long long count = value_to_int(value_object(c.workbook->get("Worksheets"))->get("Count"));
            for (long long s = 1; s <= count; ++s)
                sheets.push_back(
                    value_text(value_object(value_object(c.workbook->get("Worksheets"))->call("", {s}))->get("Name")));
        } catch (const std::exception&) {
            sheets.clear();
        }
        out.push_back(OpenWorkbook{c.name, c.full_name, std::move(sheets)});
    }
    return out;
}

bool excel_application_running(platform::Automation& com) {
    try {
        DispatchPtr active = com.active_object("Excel.Application");
        return active != nullptr;
    } catch (const std::exception&) {
        return false;
    }
}

DispatchPtr bind_open_workbook(platform::Automation& com, const std::string& workbook_name,
                               const PathContext* context) {
    // Entered for the search and left again: the caller holds the apartment
    // for as long as it uses the workbook (the bridge from connect to close).
    com.initialize_apartment();
    ApartmentLease lease(com);
    const std::string path = strip_or_same(workbook_name);
    if (path.empty()) throw ExcelDisconnected("Workbook path is empty");
    if (!excel_application_running(com)) throw ExcelDisconnected("Workbook '" + path + "' is not open in Excel");
    return pick_matching_workbook(path, workbook_candidates_from_visible_apps(iter_excel_applications(com)), context);
}

}  // namespace qv::excel
