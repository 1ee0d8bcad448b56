#pragma once
// The looking-for side map: a trader looking for BID wants quotes on the buy
// side ("BUY"), one looking for OFFER the sell side ("SELL").

#include <optional>
#include <string>
#include <string_view>

namespace qv::app {

// "BID" or "OFFER" from the setting trimmed and upper-cased; anything else
// raises ValueError "Looking_for must be BID or OFFER, got " + the quoted
// setting as passed (None when absent).
std::string normalize_looking_for(std::optional<std::string_view> looking_for);

// "BUY" for BID, "SELL" for OFFER; the same error as normalize_looking_for.
std::string required_side_from_looking_for(std::optional<std::string_view> looking_for);

}  // namespace qv::app
