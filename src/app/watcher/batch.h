#pragma once
// One poll's new chat lines: matching them against the watched instrument
// (two or more matches in one poll are an error), logging them, and the
// yield prefix a run adds to a quoted level.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/records/profile.h"
#include "base/errors.h"
#include "core/logger.h"
#include "core/models.h"
#include "excel/bridge.h"
#include "excel/instrument_slot.h"
#include "source/common.h"

namespace qv::app {

// New chat lines logged per poll; the rest are only counted.
inline constexpr int LINE_LOG_MAX_PER_POLL = 20;

// A line that matched, its quote, the slot it matched and the fingerprint of
// its watermark key.
struct BatchMatch {
    source::SourceLine line;
    core::Quote quote;
    excel::InstrumentSlot slot;
    std::string fingerprint;
};

// The quote of the first slot (in list order) whose instrument, side and
// quantity the line meets, with that slot; (nullopt, nullopt) when none does.
std::pair<std::optional<core::Quote>, std::optional<excel::InstrumentSlot>> match_quote(
    std::string_view line, const std::vector<excel::InstrumentSlot>& slots);

// The matching lines of one poll, in line order: none or one. A matching
// line whose fingerprint is in processed_fps is passed over unless
// skip_fingerprints. Two or more kept matches raise SourceReaderError
// "Ambiguous quotes in one poll: <count>". processed_fps is never changed.
std::vector<BatchMatch> collect_batch_matches(const std::vector<source::SourceLine>& lines,
                                              const std::vector<excel::InstrumentSlot>& slots,
                                              const std::unordered_set<std::string>& processed_fps,
                                              bool skip_fingerprints = false);

// Logs the first LINE_LOG_MAX_PER_POLL lines as
// "LINE | mode=%s | looking_for=%s | threshold=%s | raw_line=%s" (the
// threshold cut toward zero; the watermark key in mode 3, else the text),
// then "LINE_OMITTED | +%s" with the number left out, when any.
void log_new_source_lines(core::Logger& log, int mode, std::string_view looking_for, double threshold,
                          const std::vector<source::SourceLine>& lines);

// A value of the wrong kind where a number is expected.
class TypeError : public Error {
public:
    using Error::Error;
};

// The profile's yield prefix as a number: a number as it is, a text read as a
// decimal number (white space around it allowed). A text that is no number
// raises qv::ValueError, any other kind of value TypeError. The bridge is
// accepted for the callers' sake and never consulted; no default is applied
// (a zero prefix stays 0.0).
double resolve_yield_prefix(const TraderProfile& profile, excel::ExcelBridge* excel = nullptr);

}  // namespace qv::app
