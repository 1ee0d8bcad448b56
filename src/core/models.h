#pragma once
// The records one watcher run knows and decides: the watcher states, a
// recognised quote line, a decision of the threshold rule, and the mutable
// state of one run.
//
// Quote, TriggerResult and DateTime are plain values describing one line or
// one decision: build them with designated initializers (by name) or
// positionally in declared order; trailing fields with defaults may be left
// out. They copy, move and assign like any value; nothing edits a record
// after it has been made.

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>

namespace qv::core {

// Guard against platform headers that define ERROR as a macro.
#pragma push_macro("ERROR")
#undef ERROR

// The watcher states. Each member's text is its own name.
enum class AppStatus {
    IDLE,
    STARTING,
    WATCHING,
    QUOTE_FOUND,
    CALCULATING,
    NO_TRIGGER,
    TRIGGERED,
    SENDING,
    SENT,
    DONE,
    STOPPED,
    EXCEL_WAIT,
    ERROR,
};

#pragma pop_macro("ERROR")

// The member's text ("IDLE" for AppStatus::IDLE).
std::string_view app_status_text(AppStatus status) noexcept;
// The member named by a state text; nullopt for any other text ("STOPPING", "").
std::optional<AppStatus> app_status_from_text(std::string_view text) noexcept;

// A member and its text are interchangeable in comparisons.
inline bool operator==(AppStatus status, std::string_view text) noexcept { return app_status_text(status) == text; }
std::ostream& operator<<(std::ostream& out, AppStatus status);

// A calendar date and time of day, without time zone. Chat lines carry only a
// time of day; the parser puts it on 1 January 1900.
struct DateTime {
    int year = 1900;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;

    // "1900-01-01 09:05:03"
    std::string text() const;
    // "1900-01-01T09:05:03"
    std::string isoformat() const;

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// One chat line recognised as a quote for the watched instrument.
struct Quote {
    std::string instrument;  // the instrument code as the caller passed it ("26-5")
    std::string raw_line;    // the whole line, trimmed
    std::string raw_token;   // the level token with its side marker, trimmed ("12+", "12/15 세트+")
    double yield_value;      // yield prefix + frac / 1000
    std::string side;        // "BUY" or "SELL"
    std::optional<DateTime> timestamp = std::nullopt;  // time of the line's sender prefix
    std::optional<std::string> sender = std::nullopt;  // sender of the line's prefix, trimmed
    long long quantity = 100;  // in units of 100 million won
    std::string qty_token = {};  // the quantity text as written, or a scrap-lot word
    bool bare_confirm = false;   // a two-level set or a scrap lot
    double frac = 0.0;           // the level in thousandths

    friend bool operator==(const Quote&, const Quote&) = default;
};

// One decision of the threshold rule.
struct TriggerResult {
    bool triggered;
    std::string reason;
    double pnl;
    std::optional<Quote> quote = std::nullopt;

    friend bool operator==(const TriggerResult&, const TriggerResult&) = default;
};

// The mutable state of one watcher run.
struct WatcherSession {
    // Fingerprints of the chat lines already handled as quotes.
    std::unordered_set<std::string> processed_fingerprints = {};
    AppStatus status = AppStatus::IDLE;

    friend bool operator==(const WatcherSession&, const WatcherSession&) = default;
};

// Readable forms for logs and test output, e.g.
// Quote(instrument='26-5', raw_line='26-5 12+', ..., frac=120.0)
std::string repr(const DateTime& value);
std::string repr(const Quote& quote);
std::string repr(const TriggerResult& result);
std::ostream& operator<<(std::ostream& out, const DateTime& value);
std::ostream& operator<<(std::ostream& out, const Quote& quote);
std::ostream& operator<<(std::ostream& out, const TriggerResult& result);

std::size_t hash_value(const DateTime& value) noexcept;
std::size_t hash_value(const Quote& quote) noexcept;
std::size_t hash_value(const TriggerResult& result) noexcept;

}  // namespace qv::core

template <>
struct std::hash<qv::core::DateTime> {
    std::size_t operator()(const qv::core::DateTime& v) const noexcept { return qv::core::hash_value(v); }
};
template <>
struct std::hash<qv::core::Quote> {
    std::size_t operator()(const qv::core::Quote& q) const noexcept { return qv::core::hash_value(q); }
};
template <>
struct std::hash<qv::core::TriggerResult> {
    std::size_t operator()(const qv::core::TriggerResult& r) const noexcept { return qv::core::hash_value(r); }
};
