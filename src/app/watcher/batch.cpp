#include "app/watcher/batch.h"

#include <cmath>

#include "base/number.h"
#include "base/repr.h"
#include "base/value.h"
#include "core/quote_parser.h"

namespace qv::app {

std::pair<std::optional<core::Quote>, std::optional<excel::InstrumentSlot>> match_quote(
    std::string_view line, const std::vector<excel::InstrumentSlot>& slots) {
    for (const auto& slot : slots) {
        auto quote = source::parse_quote_line(line, slot.instrument, slot.yield_prefix,
                                              std::string_view(slot.required_side), slot.qty_abs);
        if (quote) return {std::move(quote), slot};
    }
    return {std::nullopt, std::nullopt};
}

std::vector<BatchMatch> collect_batch_matches(const std::vector<source::SourceLine>& lines,
                                              const std::vector<excel::InstrumentSlot>& slots,
                                              const std::unordered_set<std::string>& processed_fps,
                                              bool skip_fingerprints) {
    std::vector<BatchMatch> matches;
    for (const auto& line : lines) {
        auto [quote, slot] = match_quote(line.text, slots);
        if (!quote) continue;
        std::string fp = source::message_fingerprint(line.watermark_key);
        if (!skip_fingerprints && processed_fps.count(fp) != 0) continue;
        matches.push_back(BatchMatch{line, std::move(*quote), std::move(*slot), std::move(fp)});
    }
    if (matches.size() >= 2) {
        throw source::SourceReaderError("Ambiguous quotes in one poll: " + std::to_string(matches.size()));
    }
    return matches;
}

namespace {

// The threshold as the LINE lines show it: cut toward zero, written as the
// whole number itself (every digit, also beyond 64-bit integers; -0.5 shows
// as 0); a value that has no whole-number form (nan, inf) is shown as its
// number text.
Json threshold_for_lines(double threshold) {
    if (!std::isfinite(threshold)) return Json(float_text(threshold));
    return Json(fixed_text(std::trunc(threshold) + 0.0, 0));
}

}  // namespace

void log_new_source_lines(core::Logger& log, int mode, std::string_view looking_for, double threshold,
                          const std::vector<source::SourceLine>& lines) {
    const Json shown = threshold_for_lines(threshold);
    const std::size_t shown_count = std::min<std::size_t>(lines.size(), LINE_LOG_MAX_PER_POLL);
    for (std::size_t i = 0; i < shown_count; ++i) {
        const auto& line = lines[i];
        const std::string& raw = mode == 3 ? line.watermark_key : line.text;
        log.info("LINE | mode=%s | looking_for=%s | threshold=%s | raw_line=%s",
                 {Json(mode), Json(std::string(looking_for)), shown, Json(raw)});
    }
    const long long omitted = static_cast<long long>(lines.size()) - LINE_LOG_MAX_PER_POLL;
    if (omitted > 0) log.info("LINE_OMITTED | +%s", {Json(omitted)});
}

double resolve_yield_prefix(const TraderProfile& profile, excel::ExcelBridge* /*excel*/) {
    const Json& value = profile.yield_prefix;
    if (value.is_number() || value.is_boolean()) return to_float(value);
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (auto parsed = parse_float(text)) return *parsed;
        throw ValueError("could not convert string to float: " + quoted(text));
    }
    throw TypeError("float() argument must be a string or a real number, not '" + type_name(value) + "'");
}

}  // namespace qv::app
