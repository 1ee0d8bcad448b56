#include "core/trigger.h"

#include <algorithm>
#include <cmath>

#include "base/errors.h"
#include "base/format.h"
#include "base/number.h"
#include "base/repr.h"
#include "base/text.h"
#include "base/value.h"

namespace qv::core {

namespace {

std::string quoted_opt(const OptText& text) { return text ? quoted(*text) : std::string("None"); }

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string format_looking_for_label(std::string_view instrument, std::string_view looking_for) {
    std::string out(instrument);
    out += " / ";
    out += looking_for;
    return out;
}

std::string flip_side_token(OptText raw_token) {
    const std::string token = strip(raw_token.value_or(std::string_view{}));
    const std::string_view t = token;
    static constexpr std::pair<std::string_view, std::string_view> kFlips[] = {
        {"+", "-"}, {"-", "+"}, {"사자", "팔자"}, {"팔자", "사자"}};
    for (const auto& [marker, flipped] : kFlips) {
        if (ends_with(t, marker)) return std::string(t.substr(0, t.size() - marker.size())) + std::string(flipped);
    }
    throw ValueError("Cannot flip side token: " + quoted_opt(raw_token));
}

bool pnl_outside_sanity_band(double pnl, std::optional<double> baseline, double abs_floor) {
    if (!std::isfinite(pnl)) return true;
    const double magnitude = std::fabs(pnl);
    if (magnitude >= abs_floor) return true;
    if (!baseline || *baseline == 0.0) return false;
    return magnitude >= 10.0 * std::fabs(*baseline);
}

TriggerResult evaluate(const std::optional<Quote>& quote, double pnl, double threshold, OptText threshold_op) {
    const std::string op = (threshold_op && !threshold_op->empty()) ? strip(*threshold_op) : std::string("<=");
    bool triggered;
    const char* fragment;
    if (op == "<=") {
        triggered = pnl <= threshold;
        fragment = triggered ? " <= threshold " : " > threshold ";
    } else if (op == ">=") {
        triggered = pnl >= threshold;
        fragment = triggered ? " >= threshold " : " < threshold ";
    } else {
        throw ValueError("Threshold_op must be <= or >=, got " + quoted_opt(threshold_op));
    }
    std::string reason = "pnl " + float_text(pnl) + fragment + float_text(threshold);
    return TriggerResult{triggered, std::move(reason), pnl, quote};
}

std::string format_message(std::string_view tmpl, const Quote& quote, double pnl) {
    std::string confirm = flip_side_token(quote.raw_token);
    if (std::find(detail::OMIT_QTY.begin(), detail::OMIT_QTY.end(), std::string_view(quote.qty_token)) ==
        detail::OMIT_QTY.end()) {
        confirm += " ";
        confirm += quote.qty_token;
    }
    Json fields = Json::object();
    fields["instrument"] = quote.instrument;
    fields["raw_token"] = quote.raw_token;
    fields["confirm_token"] = confirm;
    fields["yield_value"] = quote.yield_value;
    fields["side"] = quote.side;
    fields["pnl"] = pnl;
    fields["raw_line"] = quote.raw_line;
    fields["quantity"] = quote.quantity;
    return format_template(tmpl, fields);
}

}  // namespace qv::core
