#include "app/web/setup_text.h"

#include <cmath>
#include <cstdio>

#include "base/number.h"
#include "base/text.h"

namespace qv::web {

namespace {

// Digits with a comma between groups of three; a leading "-" stays in front.
std::string group_thousands(const std::string& digits) {
    std::string sign;
    std::string body = digits;
    if (!body.empty() && body[0] == '-') {
        sign = "-";
        body = body.substr(1);
    }
    std::string out;
    int count = 0;
    for (auto it = body.rbegin(); it != body.rend(); ++it) {
        if (count > 0 && count % 3 == 0) out.insert(out.begin(), ',');
        out.insert(out.begin(), *it);
        ++count;
    }
    return sign + out;
}

std::optional<double> as_number(const Json& value) {
    try {
        return to_float(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool empty_cell(const Json& raw) { return raw.is_null() || (raw.is_string() && raw.get<std::string>().empty()); }

bool is_whole(double n) { return std::isfinite(n) && std::fabs(n - std::trunc(n)) < 1e-9; }

std::string whole_text(double n) { return group_thousands(fixed_text(std::trunc(n), 0)); }

}  // namespace

std::string write_window_label(const Json& mode) {
    try {
        if (to_int(mode) == 1) return "K-Bond";
    } catch (const std::exception&) {
    }
    return "메모장";
}

std::string fmt_test_cell(const Json& raw) {
    if (empty_cell(raw)) return "";
    std::optional<double> n = as_number(raw);
    if (!n || !std::isfinite(*n)) return strip(to_text(raw));
    if (is_whole(*n)) return whole_text(*n);
    std::string text = fixed_text(*n, 2);
    std::size_t dot = text.find('.');
    std::string whole = text.substr(0, dot);
    std::string decimals = dot == std::string::npos ? "00" : text.substr(dot + 1);
    std::string sign;
    if (!whole.empty() && whole[0] == '-') {
        sign = "-";
        whole = whole.substr(1);
    }
    return sign + group_thousands(whole) + "." + decimals;
}

std::optional<double> parse_test_cell_number(const Json& raw) {
    if (empty_cell(raw)) return std::nullopt;
    if (auto n = as_number(raw)) return n;
    std::string text = strip(to_text(raw));
    std::string plain;
    for (char c : text)
        if (c != ',') plain += c;
    return parse_float(plain);
}

std::string fmt_threshold_num(const Json& threshold) {
    double t = to_float(threshold);
    if (is_whole(t)) return whole_text(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", t);
    return buf;
}

std::string threshold_clause(const Json& pnl_raw, const Json& threshold, const Json& threshold_op) {
    std::string op = "<=";
    if (!empty_cell(threshold_op)) op = strip(to_text(threshold_op));
    std::string shown = op == "<=" ? "\u2264" : op == ">=" ? "\u2265" : op;
    std::string label = "\"" + shown + fmt_threshold_num(threshold) + "\"";
    std::optional<double> pnl = parse_test_cell_number(pnl_raw);
    if (!pnl || (op != "<=" && op != ">=")) return label + " 미충족";
    double t = to_float(threshold);
    bool met = op == "<=" ? *pnl <= t : *pnl >= t;
    return label + (met ? " 충족" : " 미충족");
}

}  // namespace qv::web
