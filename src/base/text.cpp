#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/unicode_data.h"
#include "base/utf.h"

namespace qv {

namespace ud = unicode_data;

namespace {

// Binary search: is cp inside one of the sorted, disjoint ranges?
bool in_ranges(const ud::Range* ranges, std::size_t count, char32_t cp) noexcept {
    const ud::Range* end = ranges + count;
    const ud::Range* it = std::upper_bound(ranges, end, cp, [](char32_t c, const ud::Range& r) { return c < r.first; });
    return it != ranges && cp <= (it - 1)->last;
}

// Single code point case mapping through runs; returns cp when unmapped.
char32_t map_run(const ud::CaseRun* runs, std::size_t count, char32_t cp) noexcept {
    const ud::CaseRun* end = runs + count;
    const ud::CaseRun* it =
        std::upper_bound(runs, end, cp, [](char32_t c, const ud::CaseRun& r) { return c < r.first; });
    if (it == runs) return cp;
    const ud::CaseRun& r = *(it - 1);
    if (cp > r.last || (cp - r.first) % r.step != 0) return cp;
    return static_cast<char32_t>(static_cast<std::int64_t>(cp) + r.delta);
}

const ud::SpecialCase* find_special(const ud::SpecialCase* table, std::size_t count, char32_t cp) noexcept {
    const ud::SpecialCase* end = table + count;
    const ud::SpecialCase* it =
        std::lower_bound(table, end, cp, [](const ud::SpecialCase& s, char32_t c) { return s.cp < c; });
    return (it != end && it->cp == cp) ? it : nullptr;
}

bool is_cased(char32_t cp) noexcept { return in_ranges(ud::kCased, ud::kCasedCount, cp); }
bool is_case_ignorable(char32_t cp) noexcept { return in_ranges(ud::kCaseIgnorable, ud::kCaseIgnorableCount, cp); }

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the code point that ends just before byte `end` and moves `end` to
// its first byte. A stray byte decodes as U+FFFD on its own.
char32_t prev_cp(std::string_view s, std::size_t& end) {
    std::size_t start = end - 1;
    const std::size_t floor = end >= 4 ? end - 4 : 0;
    while (start > floor && is_cont(static_cast<unsigned char>(s[start]))) --start;
    std::size_t pos = start;
    const char32_t cp = next_cp(s, pos);
    if (pos != end) {  // not one well-formed sequence ending at `end`
        end -= 1;
        return 0xFFFD;
    }
    end = start;
    return cp;
}

// Final-sigma rule: the capital sigma at [at, after) lower-cases to the final
// form when a cased letter precedes it and none follows it, case-ignorable
// characters skipped on both sides.
bool is_final_sigma(std::string_view s, std::size_t at, std::size_t after) {
    std::size_t pos = at;
    bool preceded = false;
    while (pos > 0) {
        const char32_t c = prev_cp(s, pos);
        if (!is_case_ignorable(c)) {
            preceded = is_cased(c);
            break;
        }
    }
    if (!preceded) return false;
    pos = after;
    while (pos < s.size()) {
        const char32_t c = next_cp(s, pos);
        if (!is_case_ignorable(c)) return !is_cased(c);
    }
    return true;
}

// Length of the well-formed sequence at pos, 0 when the byte there does not
// start one (such bytes are copied through unchanged).
std::size_t valid_length(std::string_view s, std::size_t pos, char32_t& cp) {
    std::size_t next = pos;
    cp = next_cp(s, next);
    if (cp == 0xFFFD) {
        // U+FFFD itself is EF BF BD; anything else decoding to it was invalid.
        if (next - pos != 3 || static_cast<unsigned char>(s[pos]) != 0xEF) return 0;
    }
    return next - pos;
}

enum class Case { lower, upper };

template <Case kind>
std::string convert_case(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto b = static_cast<unsigned char>(s[pos]);
        if (b < 0x80) {
            char c = static_cast<char>(b);
            if constexpr (kind == Case::lower) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            } else {
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            }
            out.push_back(c);
            ++pos;
            continue;
        }
        char32_t cp;
        const std::size_t len = valid_length(s, pos, cp);
        if (len == 0) {
            out.push_back(s[pos]);
            ++pos;
            continue;
        }
        if constexpr (kind == Case::lower) {
            if (cp == 0x03A3) {
                append_utf8(out, is_final_sigma(s, pos, pos + len) ? 0x03C2 : 0x03C3);
                pos += len;
                continue;
            }
        }
        if (cp >= 0xAC00 && cp <= 0xD7A3) {  // Hangul syllables have no case
            out.append(s.substr(pos, len));
            pos += len;
            continue;
        }
        const auto* runs = kind == Case::lower ? ud::kLowerRuns : ud::kUpperRuns;
        const auto run_count = kind == Case::lower ? ud::kLowerRunsCount : ud::kUpperRunsCount;
        const char32_t mapped = map_run(runs, run_count, cp);
        if (mapped != cp) {
            append_utf8(out, mapped);
        } else if (const auto* sp = kind == Case::lower
                                        ? find_special(ud::kLowerSpecial, ud::kLowerSpecialCount, cp)
                                        : find_special(ud::kUpperSpecial, ud::kUpperSpecialCount, cp)) {
            for (std::uint8_t k = 0; k < sp->size; ++k) append_utf8(out, sp->out[k]);
        } else {
            out.append(s.substr(pos, len));
        }
        pos += len;
    }
    return out;
}

std::size_t space_prefix(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        if (!is_space(next_cp(s, next))) break;
        pos = next;
    }
    return pos;
}

std::size_t space_suffix_start(std::string_view s, std::size_t floor) {
    std::size_t end = s.size();
    while (end > floor) {
        std::size_t start = end;
        if (!is_space(prev_cp(s, start))) break;
        end = start;
    }
    return end;
}

// Line-break length at pos (0 if none): "\r\n" counts 2; U+0085 2; U+2028/9 3.
inline std::size_t break_length(std::string_view s, std::size_t pos) {
    const auto b = static_cast<unsigned char>(s[pos]);
    switch (b) {
        case 0x0A: case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
            return 1;
        case 0x0D:
            return (pos + 1 < s.size() && s[pos + 1] == '\n') ? 2 : 1;
        case 0xC2:
            return (pos + 1 < s.size() && static_cast<unsigned char>(s[pos + 1]) == 0x85) ? 2 : 0;
        case 0xE2:
            return (pos + 2 < s.size() && static_cast<unsigned char>(s[pos + 1]) == 0x80 &&
                    (static_cast<unsigned char>(s[pos + 2]) == 0xA8 || static_cast<unsigned char>(s[pos + 2]) == 0xA9))
                       ? 3
                       : 0;
        default:
            return 0;
    }
}

}  // namespace

std::string_view strip_view(std::string_view text) noexcept {
    const std::size_t begin = space_prefix(text);
    return text.substr(begin, space_suffix_start(text, begin) - begin);
}

std::string strip(std::string_view text) { return std::string(strip_view(text)); }

std::string lstrip(std::string_view text) { return std::string(text.substr(space_prefix(text))); }

std::string rstrip(std::string_view text) { return std::string(text.substr(0, space_suffix_start(text, 0))); }

std::string lower(std::string_view text) { return convert_case<Case::lower>(text); }

std::string upper(std::string_view text) { return convert_case<Case::upper>(text); }

namespace {

// The bytes that may begin a line break (see break_length).
constexpr bool may_begin_break(unsigned char b) noexcept {
    return (b >= 0x0A && b <= 0x0D) || (b >= 0x1C && b <= 0x1E) || b == 0xC2 || b == 0xE2;
}

struct BreakStartTable {
    bool at[256] = {};
    constexpr BreakStartTable() {
        for (int b = 0; b < 256; ++b) at[b] = may_begin_break(static_cast<unsigned char>(b));
    }
};
constexpr BreakStartTable kBreakStart;

// Whether any of the eight bytes of w may begin a line break: a byte below
// 0x1F, 0xC2 or 0xE2 (exact "any byte" tests on the whole word).
inline bool word_may_break(std::uint64_t w) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    const bool below_1f = ((w - ones * 0x1F) & ~w & highs) != 0;
    return below_1f || has_zero(w ^ (ones * 0xC2)) || has_zero(w ^ (ones * 0xE2));
}

// The first position from pos on whose byte may begin a line break, or the
// text's size; whole words without such a byte are skipped at once.
inline std::size_t next_break_candidate(std::string_view text, std::size_t pos) noexcept {
    const std::size_t n = text.size();
    while (pos + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + pos, 8);
        if (word_may_break(w)) break;
        pos += 8;
    }
    while (pos < n && !kBreakStart.at[static_cast<unsigned char>(text[pos])]) ++pos;
    return pos;
}

}  // namespace

namespace {

// Walks the lines of `text`, handing each line with its break length to `emit`
// (a break at the very end adds no empty line).
template <class Emit>
void for_each_line(std::string_view text, Emit&& emit) {
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        pos = next_break_candidate(text, pos);
        if (pos >= text.size()) break;
        const std::size_t n = break_length(text, pos);
        if (n == 0) {
            ++pos;
            continue;
        }
        emit(start, pos - start, n);
        pos += n;
        start = pos;
    }
    if (start < text.size()) emit(start, text.size() - start, std::size_t{0});
}

}  // namespace

std::vector<std::string_view> splitlines_views(std::string_view text) {
    std::vector<std::string_view> lines;
    for_each_line(text, [&](std::size_t start, std::size_t length, std::size_t) {
        lines.push_back(text.substr(start, length));
    });
    return lines;
}

std::vector<std::string> splitlines(std::string_view text, bool keepends) {
    std::vector<std::string> lines;
    for_each_line(text, [&](std::size_t start, std::size_t length, std::size_t brk) {
        lines.emplace_back(text.substr(start, length + (keepends ? brk : 0)));
    });
    return lines;
}

namespace {

// One bit per 256-code-point page of the Basic Multilingual Plane: set when
// the page holds a decimal digit. Most text (Hangul, CJK, Latin) lives on
// pages without one, so the lookup below is skipped for it.
struct DigitPages {
    std::uint64_t bits[4] = {};
    DigitPages() {
        for (std::size_t i = 0; i < ud::kDigitZerosCount; ++i) {
            const char32_t zero = ud::kDigitZeros[i];
            for (char32_t cp : {zero, static_cast<char32_t>(zero + 9)}) {
                if (cp < 0x10000) bits[cp >> 14] |= std::uint64_t{1} << ((cp >> 8) & 63);
            }
        }
    }
    bool may_hold(char32_t cp) const noexcept {
        return cp >= 0x10000 || ((bits[cp >> 14] >> ((cp >> 8) & 63)) & 1) != 0;
    }
};

}  // namespace

int detail::digit_value_non_ascii(char32_t cp) noexcept {
    static const DigitPages pages;  // built on first use, whatever the order of static start-up
    if (cp < 0x0660 || !pages.may_hold(cp)) return -1;
    const char32_t* zeros = ud::kDigitZeros;
    const char32_t* end = zeros + ud::kDigitZerosCount;
    const char32_t* it = std::upper_bound(zeros, end, cp);
    if (it == zeros) return -1;
    const char32_t offset = cp - *(it - 1);
    return offset < 10 ? static_cast<int>(offset) : -1;
}

bool detail::is_printable_non_ascii(char32_t cp) noexcept {
    return in_ranges(ud::kPrintable, ud::kPrintableCount, cp);
}

bool ascii_iequals(std::string_view text, std::string_view lower_word) noexcept {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

}  // namespace qv
