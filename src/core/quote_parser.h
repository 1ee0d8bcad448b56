#pragma once
// Quote lines and level arithmetic.
//
// A chat quote names the instrument code (such as 26-5), then, after at least
// one blank, a level (one to three digits: the first decimals of the yield,
// 12 stands for .120) or a two-level set (two levels joined by a space, "/"
// or ".", optionally followed by "세트" or "셋"), then a side marker ("+" or
// "사자" buys, "-" or "팔자" sells), then optionally a quantity in 억 or a
// scrap-lot word, and optionally a remark that begins with "(". A line may
// start with a sender prefix: "sender (h:mm:ss) :".
//
// Levels are counted in thousandths: a level text is padded on the right with
// zeros to three digits (5 -> 500, 12 -> 120, 075 -> 75). A band or set whose
// low side is written with 8 or 9 in front and whose high side with 0, 1 or
// 2 crosses a whole number; the high side then counts 1000 more.
//
// Digits are any Unicode decimal digits and count by their value; blanks are
// the Unicode white space characters (qv::is_space). Matching is hand-written
// over code points and allocates nothing until a quote is accepted. All
// functions are pure and thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/value.h"
#include "core/models.h"

namespace qv::source {

// A text that may be absent (None).
using OptText = std::optional<std::string_view>;

// The error of parse_side_marker.
class QuoteParseError : public ValueError {
public:
    using ValueError::ValueError;
};

// ---------------------------------------------------------------- levels

// An argument that may be any value: absent, the empty text, false and the
// number zero count as the empty text; any other value counts by its text
// form (the number 5 as "5").
class LevelArg {
public:
    LevelArg(std::string_view text) : text_(text) {}
    LevelArg(const std::string& text) : text_(text) {}
    LevelArg(const char* text) : text_(text ? text : "") {}
    LevelArg(std::nullopt_t) {}
    LevelArg(const std::optional<std::string>& text) : text_(text.value_or("")) {}
    LevelArg(long long number) : text_(number ? std::to_string(number) : std::string()) {}
    LevelArg(int number) : LevelArg(static_cast<long long>(number)) {}
    LevelArg(bool flag) : text_(flag ? "True" : "") {}
    LevelArg(const Json& value);
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

// The level value (0..999) of a level text: trimmed, one to three digits,
// padded on the right with zeros. Otherwise ValueError
// "Level must be 1 to 3 digits".
int frac_digits(const LevelArg& text);

// The trimmed level text, after checking it with frac_digits.
std::string normalize_level_text(const LevelArg& value);

// The wrap-around rule: low_n + 1000 when the head of low_text is 0, 1 or 2
// (or empty), the head of high_text is 8 or 9 (or empty) and high_n > low_n;
// low_n otherwise. Heads are judged by their digit value, so full-width
// digits work like ASCII ones.
long long lift_low_side(std::string_view low_text, long long low_n, std::string_view high_text, long long high_n);

// A band of two level texts; `high` is lifted when the band wraps.
struct LevelBand {
    long long low;
    long long high;
    bool wrap;
    friend bool operator==(const LevelBand&, const LevelBand&) = default;
};

// The band of lo and hi. Errors: the level message; ValueError
// "Level_lo must be < level_hi" when lo exceeds the (lifted) hi.
LevelBand level_band(std::string_view lo, std::string_view hi);

// Whether quote_n lies in the band lo..hi (ends included). A non-empty
// quote_text lets the quote be lifted across the whole number.
bool level_accepts_value(long long quote_n, std::string_view lo, std::string_view hi, std::string_view quote_text = {});

// Whether quote_n meets the single target level under "<=" or ">=".
// Errors: the level message; ValueError "Level_op must be <= or >=, got "
// and the quoted op.
bool level_meets_target(long long quote_n, std::string_view target, OptText op, std::string_view quote_text = {});

// The leading one to three digits of the trimmed token ("" when it starts
// with anything else or with four digits).
std::string quote_level_digits(std::string_view raw_token);

// "" for a set token, quote_level_digits otherwise.
std::string quote_cross_text(std::string_view raw_token);

// The midpoint of a set's two levels, the right one lifted when the set wraps.
double pair_frac(std::string_view left, std::string_view right);

// A level in thousandths rounded to an integer: halves (after half-even
// rounding of frac * 2) go down for "BID" (trimmed, any case) and up for any
// other looking-for text.
long long round_frac(double frac, std::string_view looking_for);

// The level digits shown to the trader: a single level as typed, a set's
// rounded midpoint as three digits ("020") or four when it wraps ("1020").
std::string level_digits(std::string_view raw_token, std::string_view looking_for = "BID");

// frac_digits of display.
int level_compare_value(std::string_view display);

// level_accepts_value with frac_digits(price_digits) and price_digits as the quote text.
bool level_accepts(std::string_view price_digits, std::string_view lo, std::string_view hi);

// ---------------------------------------------------------------- quote lines

// The instrument code found only where no digit or "-" touches it on either side.
class TargetPattern {
public:
    explicit TargetPattern(std::string target) : target_(std::move(target)) {}
    const std::string& target() const noexcept { return target_; }

    // The byte range [begin, end) of the leftmost occurrence, or nullopt.
    struct Match {
        std::size_t begin;
        std::size_t end;
    };
    std::optional<Match> search(std::string_view text) const;

private:
    std::string target_;
};

TargetPattern build_target_pattern(std::string_view target);

// The quote on `line` for the instrument `target`, or nullopt when the line is
// not an acceptable quote. required_side "BUY" or "SELL" (any case, not
// trimmed) accepts only that side; anything else, empty or absent, filters
// nothing. required_qty is the quantity a quote must carry (nullopt: none).
std::optional<core::Quote> parse_quote_line(std::string_view line, std::string_view target, double yield_prefix,
                                            OptText required_side = "ANY",
                                            std::optional<long long> required_qty = 100);

// "+" and "사자" give "BUY", "-" and "팔자" give "SELL" (exact, untrimmed);
// anything else raises QuoteParseError "Unknown side marker: " + quoted marker.
std::string parse_side_marker(std::string_view marker);

// yield_prefix + frac_digits(digits) / 1000.
double digits_to_yield(const LevelArg& digits, double yield_prefix);

// The trimmed texts that look like a quote for any instrument, in order.
std::vector<std::string> filter_quote_like_texts(const std::vector<std::optional<std::string>>& texts);
std::vector<std::string> filter_quote_like_texts(const std::vector<std::string>& texts);

namespace detail {

// The first character of the trimmed text, or "".
std::string head(const LevelArg& text);

struct LineMeta {
    std::optional<std::string> sender;
    std::optional<core::DateTime> timestamp;
    std::string body;
};
// The sender and time prefix of a line: sender, time of day and the body
// after the colon; (nullopt, nullopt, line) without a prefix.
LineMeta extract_meta(std::string_view line);

struct QtyResult {
    long long quantity;
    bool scrap;
    std::string token;
    friend bool operator==(const QtyResult&, const QtyResult&) = default;
};
// The quantity named after the level token; nullopt rejects the line.
std::optional<QtyResult> accept_qty(std::string_view rest, std::optional<long long> required_qty);

// Whether the whole (trimmed) token is a two-level set.
bool is_set_token(std::string_view token);

// Whether a quote for any instrument code of the shape dd-d(d) occurs in text.
bool looks_like_quote(std::string_view text);

}  // namespace detail

}  // namespace qv::source
