#include "core/side_map.h"

#include "base/errors.h"
#include "base/repr.h"
#include "base/text.h"
#include "core/trigger.h"

namespace qv::app {

namespace {

[[noreturn]] void bad_looking_for(const std::optional<std::string_view>& looking_for) {
    throw ValueError("Looking_for must be BID or OFFER, got " +
                     (looking_for ? quoted(*looking_for) : std::string("None")));
}

std::string canonical(const std::optional<std::string_view>& looking_for) {
    return upper(strip(looking_for.value_or(std::string_view{})));
}

}  // namespace

std::string normalize_looking_for(std::optional<std::string_view> looking_for) {
    std::string value = canonical(looking_for);
    if (value == core::LOOKING_BID || value == core::LOOKING_OFFER) return value;
    bad_looking_for(looking_for);
}

std::string required_side_from_looking_for(std::optional<std::string_view> looking_for) {
    const std::string value = canonical(looking_for);
    if (value == core::LOOKING_BID) return "BUY";
    if (value == core::LOOKING_OFFER) return "SELL";
    bad_looking_for(looking_for);
}

}  // namespace qv::app
