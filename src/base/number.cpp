#include "base/number.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "base/text.h"
#include "base/utf.h"

namespace qv {

namespace {

// Shortest round-trip digits of a finite, non-zero |x| and the decimal
// exponent of the first digit (x = 0.d1d2d3... * 10^(exp10 + 1)).
void shortest_digits(double x, std::string& digits, int& exp10) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = s.find('e');
    digits.clear();
    for (std::size_t i = 0; i < e; ++i) {
        if (s[i] != '.') digits.push_back(s[i]);
    }
    exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
}

// The exact decimal expansion of a finite double in fixed notation
// (a binary fraction always has a finite decimal expansion).
std::string exact_decimal(double x) {
    // 1074 fractional digits cover the smallest subnormal exactly.
    const int precision = 1100;
    std::string out(400 + precision, '\0');
    int n = std::snprintf(out.data(), out.size(), "%.*f", precision, x);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

std::string float_text(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";

    std::string digits;
    int exp10 = 0;
    shortest_digits(x, digits, exp10);

    std::string out = x < 0 ? "-" : "";
    if (exp10 < -4 || exp10 >= 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        out += exp10 < 0 ? '-' : '+';
        const int a = exp10 < 0 ? -exp10 : exp10;
        if (a < 10) out += '0';
        out += std::to_string(a);
        return out;
    }
    if (exp10 >= 0) {
        const std::size_t int_len = static_cast<std::size_t>(exp10) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, int_len);
            out += '.';
            out.append(digits, int_len, std::string::npos);
        }
        return out;
    }
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
    return out;
}

std::string int_text(long long x) { return std::to_string(x); }

double round_half_even(double x, int ndigits) {
    if (!std::isfinite(x) || x == 0.0) return x;
    if (ndigits > 323) return x;
    if (ndigits < -308) return std::copysign(0.0, x);

    // Round the exact decimal expansion of x at the requested place.
    std::string s = exact_decimal(x);
    const bool negative = s[0] == '-';
    if (negative) s.erase(0, 1);
    const std::size_t point = s.find('.');
    std::string digits = s.substr(0, point) + s.substr(point + 1);
    // keep = number of leading digits that survive the rounding.
    long long keep = static_cast<long long>(point) + ndigits;
    std::string kept;
    bool round_up = false;
    if (keep < 0) {
        kept = "0";
    } else {
        kept = digits.substr(0, static_cast<std::size_t>(std::min<long long>(keep, static_cast<long long>(digits.size()))));
        if (static_cast<std::size_t>(keep) < digits.size()) {
            const char first = digits[static_cast<std::size_t>(keep)];
            const bool rest_nonzero =
                digits.find_first_not_of('0', static_cast<std::size_t>(keep) + 1) != std::string::npos;
            if (first > '5' || (first == '5' && rest_nonzero)) {
                round_up = true;
            } else if (first == '5') {
                const int last = kept.empty() ? 0 : kept.back() - '0';
                round_up = (last % 2) == 1;
            }
        }
        if (kept.empty()) kept = "0";
    }
    if (round_up) {
        std::size_t i = kept.size();
        while (i > 0) {
            --i;
            if (kept[i] == '9') {
                kept[i] = '0';
            } else {
                ++kept[i];
                break;
            }
            if (i == 0) kept.insert(kept.begin(), '1');
        }
    }
    std::string text = negative ? "-" : "";
    text += kept;
    text += "e";
    text += std::to_string(-ndigits);
    const double result = std::strtod(text.c_str(), nullptr);
    return result;
}

std::string fixed_text(double x, int precision) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    if (precision < 0) precision = 0;
    std::string out(static_cast<std::size_t>(precision) + 330, '\0');
    const int n = std::snprintf(out.data(), out.size(), "%.*f", precision, x);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

namespace {

// Turns text into its ASCII number form the way the dynamic language does
// before reading a number: white space trimmed, every decimal digit mapped to
// its ASCII digit, single underscores between digits removed. Returns false
// when a character cannot be part of a number or an underscore is misplaced.
bool ascii_number_form(std::string_view text, std::string& out) {
    if (!is_valid_utf8(text)) return false;
    std::u32string cps = utf8_to_u32(text);
    std::size_t b = 0;
    std::size_t e = cps.size();
    while (b < e && is_space(cps[b])) ++b;
    while (e > b && is_space(cps[e - 1])) --e;
    out.clear();
    for (std::size_t i = b; i < e; ++i) {
        const char32_t c = cps[i];
        if (c < 0x80) {
            if (c == '_') {
                const bool prev_digit = i > b && digit_value(cps[i - 1]) >= 0;
                const bool next_digit = i + 1 < e && digit_value(cps[i + 1]) >= 0;
                if (!prev_digit || !next_digit) return false;
                continue;
            }
            out.push_back(static_cast<char>(c));
            continue;
        }
        const int d = digit_value(c);
        if (d < 0) return false;
        out.push_back(static_cast<char>('0' + d));
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_float(std::string_view text) {
    std::string s;
    if (!ascii_number_form(text, s) || s.empty()) return std::nullopt;

    std::size_t i = 0;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') {
        negative = s[i] == '-';
        ++i;
    }
    const std::string_view rest(s.data() + i, s.size() - i);
    if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (ascii_iequals(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

    // digits [. digits] [e [sign] digits], with at least one mantissa digit.
    std::size_t j = i;
    std::size_t mantissa_digits = 0;
    while (j < s.size() && is_digit(s[j])) ++j, ++mantissa_digits;
    if (j < s.size() && s[j] == '.') {
        ++j;
        while (j < s.size() && is_digit(s[j])) ++j, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::nullopt;
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        ++j;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        std::size_t exp_digits = 0;
        while (j < s.size() && is_digit(s[j])) ++j, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (j != s.size()) return std::nullopt;
    // The text is now a plain decimal number, which strtod reads correctly
    // rounded (overflow gives +-inf, underflow 0).
    const double v = std::strtod(s.c_str() + i, nullptr);
    return negative ? -v : v;
}

std::optional<long long> parse_int(std::string_view text) {
    std::string s;
    if (!ascii_number_form(text, s) || s.empty()) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') {
        negative = s[i] == '-';
        ++i;
    }
    if (i == s.size()) return std::nullopt;
    unsigned long long magnitude = 0;
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
                 : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    for (; i < s.size(); ++i) {
        if (!is_digit(s[i])) return std::nullopt;
        const unsigned d = static_cast<unsigned>(s[i] - '0');
        if (magnitude > (limit - d) / 10) return std::nullopt;
        magnitude = magnitude * 10 + d;
    }
    if (negative) {
        if (magnitude == limit) return std::numeric_limits<long long>::min();
        return -static_cast<long long>(magnitude);
    }
    return static_cast<long long>(magnitude);
}

}  // namespace qv
