#pragma once
// The rules between a recognised quote and the reply: the threshold rule on
// the P&L with its sanity band, the flipped confirm token, and the reply
// message filled from the trader's template. All functions are pure.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/models.h"

namespace qv::core {

// A text that may be absent (shown as None in messages).
using OptText = std::optional<std::string_view>;

// The two looking-for values.
inline constexpr std::string_view LOOKING_BID = "BID";
inline constexpr std::string_view LOOKING_OFFER = "OFFER";

namespace detail {
// Quantity tokens never appended to the confirm token (exact membership).
inline constexpr std::array<std::string_view, 5> OMIT_QTY = {"", "100", "100억", "자툴", "자투리"};
}  // namespace detail

// "<instrument> / <looking_for>".
std::string format_looking_for_label(std::string_view instrument, std::string_view looking_for);

// The trimmed token with its side marker flipped ("05+" -> "05-",
// "5사자" -> "5팔자"). ValueError "Cannot flip side token: " + quoted token.
std::string flip_side_token(OptText raw_token);

// Whether a P&L read back cannot be real: not finite, at least abs_floor in
// magnitude, or at least ten times the magnitude of a non-zero baseline.
bool pnl_outside_sanity_band(double pnl, std::optional<double> baseline, double abs_floor);

// Judges pnl against threshold under "<=" (the default, also for an absent or
// empty operator) or ">=". ValueError "Threshold_op must be <= or >=, got "
// + quoted operator for anything else.
TriggerResult evaluate(const std::optional<Quote>& quote, double pnl, double threshold, OptText threshold_op = "<=");

// The reply: the template filled with the named fields instrument, raw_token,
// confirm_token, yield_value, side, pnl, raw_line and quantity. Named fields
// and the format mini-language only; see qv::format_template for the errors
// (qv::KeyError for an unknown field, qv::ValueError otherwise).
std::string format_message(std::string_view tmpl, const Quote& quote, double pnl);

}  // namespace qv::core
