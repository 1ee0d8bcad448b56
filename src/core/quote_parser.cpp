#include "core/quote_parser.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/number.h"
#include "base/repr.h"
#include "base/text.h"
#include "base/utf.h"

namespace qv::source {

namespace {

using sv = std::string_view;
constexpr std::size_t npos = sv::npos;

const char* const kLevelMessage = "Level must be 1 to 3 digits";

// The code point at pos (pos < size); `next` receives the position after it.
inline char32_t cp_at(sv s, std::size_t pos, std::size_t& next) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
        next = pos + 1;
        return b;
    }
    next = pos;
    return qv::next_cp(s, next);
}

// The start of the code point that ends just before pos (pos > 0).
inline std::size_t prev_pos(sv s, std::size_t pos) {
    std::size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && pos - start < 4) --start;
    return start;
}

// The code point that ends just before pos (pos > 0).
inline char32_t cp_before(sv s, std::size_t pos) {
    const auto b = static_cast<unsigned char>(s[pos - 1]);
    if (b < 0x80) return b;
    std::size_t next = prev_pos(s, pos);
    return qv::next_cp(s, next);
}

inline bool blank(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 9 && c <= 13) || (c >= 0x1c && c <= 0x1f);
    return qv::is_space(c);
}

inline int digit(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') ? static_cast<int>(c - '0') : -1;
    return qv::digit_value(c);
}

inline bool digit_or_hyphen(char32_t c) { return c == '-' || digit(c) >= 0; }

// Position after the run of blanks that starts at pos.
std::size_t skip_blanks(sv s, std::size_t pos) {
    while (pos < s.size()) {
        std::size_t next;
        if (!blank(cp_at(s, pos, next))) break;
        pos = next;
    }
    return pos;
}

// The run of decimal digits starting at pos: its end, the number of digits
// and their value (saturated at LLONG_MAX, `overflow` set when it was).
struct DigitRun {
    std::size_t end;
    std::size_t count;
    long long value;
    bool overflow;
};

DigitRun digit_run(sv s, std::size_t pos) {
    DigitRun run{pos, 0, 0, false};
    while (run.end < s.size()) {
        std::size_t next;
        const int d = digit(cp_at(s, run.end, next));
        if (d < 0) break;
        if (!run.overflow) {
            if (run.value > (LLONG_MAX - d) / 10) {
                run.overflow = true;
                run.value = LLONG_MAX;
            } else {
                run.value = run.value * 10 + d;
            }
        }
        ++run.count;
        run.end = next;
    }
    return run;
}

inline bool literal_at(sv s, std::size_t pos, sv lit) { return s.size() - pos >= lit.size() && s.compare(pos, lit.size(), lit) == 0; }

constexpr sv kBuyWord = "사자";
constexpr sv kSellWord = "팔자";
constexpr sv kSetWordLong = "세트";
constexpr sv kSetWordShort = "셋";
constexpr sv kWon100M = "억";
constexpr sv kScrapShort = "자툴";
constexpr sv kScrapLong = "자투리";

// A side marker at pos: "+", "-", "사자" or "팔자". Returns the end or npos.
std::size_t side_marker_end(sv s, std::size_t pos) {
    if (pos >= s.size()) return npos;
    if (s[pos] == '+' || s[pos] == '-') return pos + 1;
    if (literal_at(s, pos, kBuyWord)) return pos + kBuyWord.size();
    if (literal_at(s, pos, kSellWord)) return pos + kSellWord.size();
    return npos;
}

// A level: one to three digits not followed by a further digit.
inline bool level_at(sv s, std::size_t pos, std::size_t& end) {
    const DigitRun run = digit_run(s, pos);
    if (run.count < 1 || run.count > 3) return false;
    end = run.end;
    return true;
}

// A level token found in a text: byte ranges of its parts.
struct Token {
    bool set = false;
    std::size_t begin = 0;  // first digit of the (first) level
    std::size_t a_end = 0;  // end of the single level or of level a
    std::size_t b_begin = 0, b_end = 0;
    std::size_t side_begin = 0, side_end = 0;
    std::size_t end = 0;  // end of the whole match (blanks after the marker included)
};

// Two levels joined by one of " /.", an optional set word, and a side marker,
// starting at pos.
bool set_core_at(sv s, std::size_t pos, Token& t) {
    std::size_t q;
    if (!level_at(s, pos, q)) return false;
    t.begin = pos;
    t.a_end = q;
    if (q >= s.size() || (s[q] != ' ' && s[q] != '/' && s[q] != '.')) return false;
    t.b_begin = q + 1;
    if (!level_at(s, t.b_begin, t.b_end)) return false;
    std::size_t r = skip_blanks(s, t.b_end);
    if (literal_at(s, r, kSetWordLong)) {
        r = skip_blanks(s, r + kSetWordLong.size());
    } else if (literal_at(s, r, kSetWordShort)) {
        r = skip_blanks(s, r + kSetWordShort.size());
    }
    const std::size_t side_end = side_marker_end(s, r);
    if (side_end == npos) return false;
    t.set = true;
    t.side_begin = r;
    t.side_end = side_end;
    return true;
}

// At least one blank, then a set token, then blanks.
bool set_after(sv s, Token& t) {
    const std::size_t p = skip_blanks(s, 0);
    if (p == 0 || !set_core_at(s, p, t)) return false;
    t.end = skip_blanks(s, t.side_end);
    return true;
}

// At least one blank, a single level, optional blanks, the side marker, blanks.
bool price_side(sv s, Token& t) {
    const std::size_t p = skip_blanks(s, 0);
    if (p == 0) return false;
    std::size_t q;
    if (!level_at(s, p, q)) return false;
    const std::size_t r = skip_blanks(s, q);
    const std::size_t side_end = side_marker_end(s, r);
    if (side_end == npos) return false;
    t.set = false;
    t.begin = p;
    t.a_end = q;
    t.side_begin = r;
    t.side_end = side_end;
    t.end = skip_blanks(s, side_end);
    return true;
}

// The whole text is a set token (blanks allowed only after the marker).
bool set_body(sv s, Token& t) {
    if (!set_core_at(s, 0, t)) return false;
    return skip_blanks(s, t.side_end) == s.size();
}

bool all_blank(sv s) { return skip_blanks(s, 0) == s.size(); }

// The head of a level text judged by digit value: -1 for the empty head, the
// digit value of the first character otherwise (-2 when it is no digit).
int head_digit(sv text) {
    const std::size_t p = skip_blanks(text, 0);
    if (p == text.size()) return -1;
    std::size_t next;
    const int d = digit(cp_at(text, p, next));
    return d < 0 ? -2 : d;
}

// A level text trimmed and checked; returns its value.
int level_value(sv raw) {
    const std::size_t begin = skip_blanks(raw, 0);
    std::size_t end = raw.size();
    // Trim the right end: walk forward and remember the end of the last non-blank.
    std::size_t last = begin;
    for (std::size_t p = begin; p < raw.size();) {
        std::size_t next;
        const char32_t c = cp_at(raw, p, next);
        if (!blank(c)) last = next;
        p = next;
    }
    end = last;
    int value = 0;
    int count = 0;
    for (std::size_t p = begin; p < end;) {
        std::size_t next;
        const int d = digit(cp_at(raw, p, next));
        if (d < 0 || ++count > 3) throw ValueError(kLevelMessage);
        value = value * 10 + d;
        p = next;
    }
    if (count == 0) throw ValueError(kLevelMessage);
    for (int k = count; k < 3; ++k) value *= 10;
    return value;
}

// The leftmost occurrence of target in text with no digit and no "-" directly
// before or after it.
std::optional<TargetPattern::Match> find_instrument(sv text, sv target) {
    auto bounded = [&](std::size_t begin, std::size_t end) {
        if (begin > 0 && digit_or_hyphen(cp_before(text, begin))) return false;
        if (end < text.size()) {
            std::size_t next;
            if (digit_or_hyphen(cp_at(text, end, next))) return false;
        }
        return true;
    };
    if (target.empty()) {
        for (std::size_t p = 0;;) {
            if (bounded(p, p)) return TargetPattern::Match{p, p};
            if (p >= text.size()) return std::nullopt;
            std::size_t next;
            cp_at(text, p, next);
            p = next;
        }
    }
    for (std::size_t p = text.find(target); p != npos; p = text.find(target, p + 1)) {
        if (bounded(p, p + target.size())) return TargetPattern::Match{p, p + target.size()};
    }
    return std::nullopt;
}

std::string quoted_opt(const OptText& text) { return text ? quoted(*text) : std::string("None"); }

}  // namespace

// ---------------------------------------------------------------- levels

LevelArg::LevelArg(const Json& value) {
    if (truthy(value)) text_ = to_text(value);
}

int frac_digits(const LevelArg& text) { return level_value(text.text()); }

std::string normalize_level_text(const LevelArg& value) {
    std::string trimmed = strip(value.text());
    level_value(trimmed);
    return trimmed;
}

namespace detail {

std::string head(const LevelArg& text) {
    const sv s = text.text();
    const std::size_t p = skip_blanks(s, 0);
    if (p == s.size()) return {};
    std::size_t next;
    cp_at(s, p, next);
    return std::string(s.substr(p, next - p));
}

}  // namespace detail

long long lift_low_side(sv low_text, long long low_n, sv high_text, long long high_n) {
    const int low_head = head_digit(low_text);
    const int high_head = head_digit(high_text);
    const bool low_small = low_head == -1 || (low_head >= 0 && low_head <= 2);
    const bool high_large = high_head == -1 || high_head == 8 || high_head == 9;
    if (low_small && high_large && high_n > low_n) return low_n + 1000;
    return low_n;
}

LevelBand level_band(sv lo, sv hi) {
    const std::string lo_s = normalize_level_text(lo);
    const std::string hi_s = normalize_level_text(hi);
    const long long lo_n = level_value(lo_s);
    const long long hi_n = level_value(hi_s);
    const long long lifted = lift_low_side(hi_s, hi_n, lo_s, lo_n);
    if (lo_n > lifted) throw ValueError("Level_lo must be < level_hi");
    return {lo_n, lifted, lifted != hi_n};
}

bool level_accepts_value(long long quote_n, sv lo, sv hi, sv quote_text) {
    const std::string lo_s = normalize_level_text(lo);
    const LevelBand band = level_band(lo, hi);
    if (!quote_text.empty()) quote_n = lift_low_side(quote_text, quote_n, lo_s, band.low);
    return band.low <= quote_n && quote_n <= band.high;
}

bool level_meets_target(long long quote_n, sv target, OptText op, sv quote_text) {
    const std::string op_s = strip(op.value_or(sv{}));
    const std::string target_s = normalize_level_text(target);
    long long target_n = level_value(target_s);
    if (!quote_text.empty()) {
        const long long raw_n = quote_n;
        const long long raw_target = target_n;
        quote_n = lift_low_side(quote_text, raw_n, target_s, raw_target);
        target_n = lift_low_side(target_s, raw_target, quote_text, raw_n);
    } else if (quote_n >= 800) {
        const int h = head_digit(target_s);
        if (h >= 0 && h <= 2) target_n += 1000;
    }
    if (op_s == "<=") return quote_n <= target_n;
    if (op_s == ">=") return quote_n >= target_n;
    throw ValueError("Level_op must be <= or >=, got " + quoted_opt(op));
}

std::string quote_level_digits(sv raw_token) {
    const std::string token = strip(raw_token);
    std::size_t end;
    if (token.empty() || !level_at(token, 0, end)) return {};
    return token.substr(0, end);
}

std::string quote_cross_text(sv raw_token) {
    if (detail::is_set_token(raw_token)) return {};
    return quote_level_digits(raw_token);
}

double pair_frac(sv left, sv right) {
    const long long left_n = level_value(left);
    const long long right_n = lift_low_side(right, level_value(right), left, left_n);
    return static_cast<double>(left_n + right_n) / 2.0;
}

long long round_frac(double frac, sv looking_for) {
    const double twice = frac * 2;
    if (std::isnan(twice)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(twice)) throw ValueError("cannot convert float infinity to integer");
    if (std::fabs(twice) >= 9.0e18) throw ValueError("Level out of range");
    const auto doubled = static_cast<long long>(std::nearbyint(twice));
    long long half = doubled / 2;
    if (doubled % 2 != 0 && doubled < 0) --half;  // floor division
    if (doubled % 2 != 0 && upper(strip(looking_for)) != "BID") ++half;
    return half;
}

std::string level_digits(sv raw_token, sv looking_for) {
    const std::string token = strip(raw_token);
    Token t;
    if (!set_body(token, t)) return quote_level_digits(token);
    const sv s = token;
    const long long value = round_frac(pair_frac(s.substr(t.begin, t.a_end - t.begin), s.substr(t.b_begin, t.b_end - t.b_begin)), looking_for);
    if (value < 1000) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%03lld", value);
        return buf;
    }
    return int_text(value);
}

int level_compare_value(sv display) { return frac_digits(display); }

bool level_accepts(sv price_digits, sv lo, sv hi) {
    return level_accepts_value(frac_digits(price_digits), lo, hi, price_digits);
}

// ---------------------------------------------------------------- quote lines

std::optional<TargetPattern::Match> TargetPattern::search(sv text) const { return find_instrument(text, target_); }

TargetPattern build_target_pattern(sv target) { return TargetPattern(std::string(target)); }

std::string parse_side_marker(sv marker) {
    if (marker == "+" || marker == kBuyWord) return "BUY";
    if (marker == "-" || marker == kSellWord) return "SELL";
    throw QuoteParseError("Unknown side marker: " + quoted(marker));
}

double digits_to_yield(const LevelArg& digits, double yield_prefix) {
    return yield_prefix + frac_digits(digits) / 1000.0;
}

namespace detail {

bool is_set_token(sv token) {
    const std::string trimmed = strip(token);
    Token t;
    return set_body(trimmed, t);
}

std::optional<QtyResult> accept_qty(sv rest, std::optional<long long> required_qty) {
    const std::string text = strip(rest);
    if (text == kScrapShort || text == kScrapLong) {
        if (required_qty) return std::nullopt;
        return QtyResult{100, true, text};
    }
    if (text.empty() || text[0] == '(') {
        if (!required_qty || *required_qty == 100) return QtyResult{100, false, ""};
        return std::nullopt;
    }
    const sv s = text;
    const DigitRun num = digit_run(s, 0);
    if (num.count == 0) return std::nullopt;
    std::size_t end = skip_blanks(s, num.end);
    if (literal_at(s, end, kWon100M)) end += kWon100M.size();
    const std::string after = strip(s.substr(end));
    if (!after.empty() && after[0] != '(') return std::nullopt;
    if (required_qty && (num.overflow || num.value != *required_qty)) return std::nullopt;
    return QtyResult{num.value, false, std::string(s.substr(0, end))};
}

namespace {

// "(h:mm:ss)" at pos, then blanks, a colon (ASCII or full-width), blanks and a
// body without an inner line feed. On success fills the time digits and the
// body range.
struct TimePart {
    std::size_t ts_begin, ts_end;
    std::size_t body_begin, body_end;
    int hour, minute, second;
};

bool time_part_at(sv s, std::size_t pos, std::size_t last_inner_lf, TimePart& out) {
    if (pos >= s.size() || s[pos] != '(') return false;
    std::size_t p = pos + 1;
    out.ts_begin = p;
    DigitRun h = digit_run(s, p);
    if (h.count < 1 || h.count > 2) return false;
    p = h.end;
    if (p >= s.size() || s[p] != ':') return false;
    DigitRun m = digit_run(s, p + 1);
    if (m.count != 2) return false;
    p = m.end;
    if (p >= s.size() || s[p] != ':') return false;
    DigitRun sec = digit_run(s, p + 1);
    if (sec.count != 2) return false;
    p = sec.end;
    if (p >= s.size() || s[p] != ')') return false;
    out.ts_end = p;
    p = skip_blanks(s, p + 1);
    if (p < s.size() && s[p] == ':') {
        p += 1;
    } else if (literal_at(s, p, "：")) {
        p += std::strlen("：");
    } else {
        return false;
    }
    p = skip_blanks(s, p);
    // The body runs to the end; only a line feed that ends the text may follow it.
    if (last_inner_lf != npos && p <= last_inner_lf) return false;
    out.body_begin = p;
    out.body_end = (p < s.size() && s.back() == '\n') ? s.size() - 1 : s.size();
    if (out.body_end < p) out.body_end = p;
    out.hour = static_cast<int>(h.value);
    out.minute = static_cast<int>(m.value);
    out.second = static_cast<int>(sec.value);
    return true;
}

}  // namespace

LineMeta extract_meta(sv line) {
    LineMeta meta{std::nullopt, std::nullopt, std::string(line)};
    const std::size_t n = line.size();
    // A line feed before the last character cannot be crossed by the body.
    std::size_t last_inner_lf = npos;
    if (n >= 2) {
        const std::size_t p = line.rfind('\n', n - 2);
        if (p != npos) last_inner_lf = p;
    }
    const std::size_t lead = skip_blanks(line, 0);
    const std::size_t first_lf = line.find('\n', lead);
    const std::size_t sender_limit = first_lf == npos ? n : first_lf;

    TimePart tp{};
    bool found = false;
    std::size_t sender_end = 0;
    bool sender_blank = false;
    if (lead < n) {
        // The shortest sender of at least one character after the leading
        // blanks: each "(" in turn, the sender ending where the blanks in
        // front of it begin.
        std::size_t first_end;
        cp_at(line, lead, first_end);
        for (std::size_t j = line.find('(', first_end); j != npos; j = line.find('(', j + 1)) {
            std::size_t ws_begin = j;
            while (ws_begin > first_end && blank(cp_before(line, ws_begin))) ws_begin = prev_pos(line, ws_begin);
            const std::size_t e = std::max(ws_begin, first_end);
            if (e > sender_limit) break;
            if (time_part_at(line, j, last_inner_lf, tp)) {
                found = true;
                sender_end = e;
                break;
            }
        }
    }
    if (!found && lead > 0) {
        // A sender of blanks only: a blank other than a line feed before the time.
        bool has_sender_char = false;
        for (std::size_t k = 0; k < lead; ++k) {
            if (line[k] != '\n') {
                has_sender_char = true;
                break;
            }
        }
        if (has_sender_char && time_part_at(line, lead, last_inner_lf, tp)) {
            found = true;
            sender_blank = true;
        }
    }
    if (!found) return meta;
    if (!sender_blank) {
        std::string sender = strip(line.substr(lead, sender_end - lead));
        if (!sender.empty()) meta.sender = std::move(sender);
    }
    if (tp.hour <= 23 && tp.minute <= 59 && tp.second <= 59) {
        meta.timestamp.emplace(core::DateTime{1900, 1, 1, tp.hour, tp.minute, tp.second});
    }
    meta.body = std::string(line.substr(tp.body_begin, tp.body_end - tp.body_begin));
    return meta;
}

bool looks_like_quote(sv s) {
    // Every quote has a "-" between its code's two parts: most chatter has none.
    if (s.find('-') == sv::npos) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Two digits, "-", one or two digits, bounded by no digit and no "-".
        std::size_t p = i;
        DigitRun code = digit_run(s, p);
        if (code.count != 2) {
            // Skip this code point (or the whole digit run).
            if (code.count > 0) i = code.end - 1;
            continue;
        }
        if (p > 0 && digit_or_hyphen(cp_before(s, p))) {
            i = code.end - 1;
            continue;
        }
        std::size_t q = code.end;
        if (q >= s.size() || s[q] != '-') {
            i = code.end - 1;
            continue;
        }
        DigitRun sub = digit_run(s, q + 1);
        if (sub.count < 1 || sub.count > 2) {
            i = code.end - 1;
            continue;
        }
        q = sub.end;
        if (q < s.size() && s[q] == '-') {
            i = code.end - 1;
            continue;
        }
        const std::size_t r = skip_blanks(s, q);
        if (r > q) {
            Token t;
            if (set_core_at(s, r, t)) return true;
            std::size_t lvl_end;
            if (level_at(s, r, lvl_end) && side_marker_end(s, skip_blanks(s, lvl_end)) != npos) return true;
        }
        i = code.end - 1;
    }
    return false;
}

}  // namespace detail

std::optional<core::Quote> parse_quote_line(sv line, sv target, double yield_prefix, OptText required_side,
                                            std::optional<long long> required_qty) {
    if (line.empty()) return std::nullopt;
    const auto at = find_instrument(line, target);
    if (!at || all_blank(line)) return std::nullopt;

    const sv after = line.substr(at->end);
    Token t;
    if (!set_after(after, t) && !price_side(after, t)) return std::nullopt;

    auto qty = detail::accept_qty(after.substr(t.end), required_qty);
    if (!qty) return std::nullopt;

    std::string side = parse_side_marker(after.substr(t.side_begin, t.side_end - t.side_begin));
    const std::string required = (required_side && !required_side->empty()) ? upper(*required_side) : "ANY";
    if ((required == "BUY" || required == "SELL") && required != side) return std::nullopt;

    const double frac = t.set ? pair_frac(after.substr(t.begin, t.a_end - t.begin), after.substr(t.b_begin, t.b_end - t.b_begin))
                              : static_cast<double>(level_value(after.substr(t.begin, t.a_end - t.begin)));
    const double yield_value = yield_prefix + frac / 1000.0;
    detail::LineMeta meta = detail::extract_meta(line);

    return core::Quote{
        .instrument = std::string(target),
        .raw_line = strip(line),
        .raw_token = std::string(after.substr(t.begin, t.side_end - t.begin)),
        .yield_value = yield_value,
        .side = std::move(side),
        .timestamp = meta.timestamp,
        .sender = std::move(meta.sender),
        .quantity = qty->quantity,
        .qty_token = std::move(qty->token),
        .bare_confirm = t.set || qty->scrap,
        .frac = frac,
    };
}

namespace {

template <class Texts, class Get>
std::vector<std::string> filter_impl(const Texts& texts, Get get) {
    std::vector<std::string> out;
    for (const auto& item : texts) {
        const sv text = strip_view(get(item));  // copied only when kept
        if (detail::looks_like_quote(text) && cp_length(text) >= 2) out.emplace_back(text);
    }
    return out;
}

}  // namespace

std::vector<std::string> filter_quote_like_texts(const std::vector<std::optional<std::string>>& texts) {
    return filter_impl(texts, [](const std::optional<std::string>& t) { return sv(t ? *t : std::string_view{}); });
}

std::vector<std::string> filter_quote_like_texts(const std::vector<std::string>& texts) {
    return filter_impl(texts, [](const std::string& t) { return sv(t); });
}

}  // namespace qv::source
