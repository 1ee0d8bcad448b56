#include "base/format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/errors.h"
#include "base/number.h"
#include "base/repr.h"
#include "base/text.h"
#include "base/utf.h"

namespace qv {

namespace {

// Widths and precisions beyond this fail instead of building huge texts.
constexpr long kMaxWidth = 1000;

// ------------------------------------------------------------ shared helpers

std::string printf_double(const char* conv, bool alt, int precision, double x) {
    char fmt[16];
    std::snprintf(fmt, sizeof fmt, "%%%s.*%s", alt ? "#" : "", conv);
    const int n = std::snprintf(nullptr, 0, fmt, precision, x);
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, precision, x);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string to_upper_ascii(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// Digits of magnitude in base 2, 8, 10 or 16 (lower-case).
std::string digits_in_base(unsigned long long magnitude, int base) {
    if (magnitude == 0) return "0";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    while (magnitude > 0) {
        out += digits[magnitude % static_cast<unsigned>(base)];
        magnitude /= static_cast<unsigned>(base);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Groups digits from the right with sep every `group` digits (group 0: no
// separators), padding with leading zeros until the result is at least
// min_width characters, never starting with a separator.
std::string group_digits(std::string_view digits, int group, char sep, long min_width) {
    std::vector<std::string> chunks;  // right to left
    long remaining = static_cast<long>(digits.size());
    bool broke = false;
    if (group > 0) {
        bool use_sep = false;
        while (true) {
            const long len = group;
            const long l = std::min(len, std::max({remaining, min_width, 1L}));
            const long zeros = std::max(0L, l - remaining);
            const long chars = std::max(0L, std::min(remaining, l));
            std::string chunk(static_cast<std::size_t>(zeros), '0');
            chunk.append(digits.substr(static_cast<std::size_t>(remaining - chars), static_cast<std::size_t>(chars)));
            if (use_sep) chunk += sep;
            chunks.push_back(std::move(chunk));
            use_sep = true;
            remaining -= chars;
            min_width -= len;
            if (remaining <= 0 && min_width <= 0) {
                broke = true;
                break;
            }
            min_width -= 1;
        }
    }
    if (!broke) {
        const long len = std::max({remaining, min_width, 1L});
        const long zeros = std::max(0L, len - remaining);
        const long chars = std::max(0L, std::min(remaining, len));
        std::string chunk(static_cast<std::size_t>(zeros), '0');
        chunk.append(digits.substr(static_cast<std::size_t>(remaining - chars), static_cast<std::size_t>(chars)));
        if (!chunks.empty()) chunk += sep;
        chunks.push_back(std::move(chunk));
    }
    std::string out;
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) out += *it;
    return out;
}

// --------------------------------------------------- format mini-language

struct Spec {
    char32_t fill = U' ';
    bool fill_given = false;
    char32_t align = 0;
    char32_t sign = 0;
    bool no_neg_zero = false;
    bool alternate = false;
    long width = -1;
    char32_t grouping = 0;  // ',' or '_'
    int group_size = 3;
    long precision = -1;
    char32_t type = 0;
};

bool is_align(char32_t c) { return c == U'<' || c == U'>' || c == U'=' || c == U'^'; }

std::string char_text(char32_t c) {
    std::string s;
    append_utf8(s, c);
    return s;
}

// "'x'" for a printable ASCII presentation type, "'\x1'" otherwise.
std::string type_char_text(char32_t c) {
    if (c > 32 && c < 128) return "'" + std::string(1, static_cast<char>(c)) + "'";
    char buf[24];
    std::snprintf(buf, sizeof buf, "'\\x%x'", static_cast<unsigned>(c));
    return buf;
}

// Reads decimal digits (any Unicode decimal digit) at pos; -1 when there are none.
long read_number(const std::u32string& s, std::size_t& pos) {
    long value = 0;
    std::size_t count = 0;
    while (pos < s.size()) {
        const int d = digit_value(s[pos]);
        if (d < 0) break;
        if (value > kMaxWidth) throw ValueError("Too many decimal digits in format string");
        value = value * 10 + d;
        ++pos;
        ++count;
    }
    if (count == 0) return -1;
    if (value > kMaxWidth) throw ValueError("Too many decimal digits in format string");
    return value;
}

Spec parse_spec(std::string_view spec_text, char32_t default_type, bool numeric, const std::string& type_name) {
    const std::u32string s = utf8_to_u32(spec_text);
    Spec spec;
    spec.type = default_type;
    std::size_t pos = 0;
    const std::size_t end = s.size();
    bool align_given = false;
    if (end - pos >= 2 && is_align(s[pos + 1])) {
        spec.fill = s[pos];
        spec.fill_given = true;
        spec.align = s[pos + 1];
        align_given = true;
        pos += 2;
    } else if (end - pos >= 1 && is_align(s[pos])) {
        spec.align = s[pos];
        align_given = true;
        ++pos;
    }
    if (pos < end && (s[pos] == U'+' || s[pos] == U'-' || s[pos] == U' ')) spec.sign = s[pos++];
    if (pos < end && s[pos] == U'z') {
        spec.no_neg_zero = true;
        ++pos;
    }
    if (pos < end && s[pos] == U'#') {
        spec.alternate = true;
        ++pos;
    }
    if (pos < end && s[pos] == U'0' && !spec.fill_given) {
        spec.fill = U'0';
        if (!align_given && numeric) spec.align = U'=';
        ++pos;
    }
    spec.width = read_number(s, pos);
    if (pos < end && s[pos] == U',') {
        spec.grouping = U',';
        ++pos;
    }
    if (pos < end && s[pos] == U'_') {
        if (spec.grouping != 0) throw ValueError("Cannot specify both ',' and '_'.");
        spec.grouping = U'_';
        ++pos;
    }
    if (pos < end && s[pos] == U',' && spec.grouping == U'_') throw ValueError("Cannot specify both ',' and '_'.");
    if (pos < end && s[pos] == U'.') {
        ++pos;
        spec.precision = read_number(s, pos);
        if (spec.precision < 0) throw ValueError("Format specifier missing precision");
    }
    if (end - pos > 1) {
        throw ValueError("Invalid format specifier '" + std::string(spec_text) + "' for object of type '" + type_name +
                         "'");
    }
    if (end - pos == 1) spec.type = s[pos];
    if (spec.grouping != 0) {
        switch (spec.type) {
            case U'd': case U'e': case U'f': case U'g': case U'E': case U'G': case U'%': case U'F': case 0: break;
            case U'b': case U'o': case U'x': case U'X':
                if (spec.grouping == U'_') {
                    spec.group_size = 4;
                    break;
                }
                [[fallthrough]];
            default:
                throw ValueError("Cannot specify '" + char_text(spec.grouping) + "' with " + type_char_text(spec.type) +
                                 ".");
        }
    }
    if (spec.align == 0) spec.align = numeric ? U'>' : U'<';
    return spec;
}

[[noreturn]] void unknown_type(char32_t type, const std::string& type_name) {
    throw ValueError("Unknown format code " + type_char_text(type) + " for object of type '" + type_name + "'");
}

// Pads text of `length` code points to the format's width.
std::string pad(std::string text, std::size_t length, const Spec& spec) {
    if (spec.width < 0 || static_cast<std::size_t>(spec.width) <= length) return text;
    const std::size_t total = static_cast<std::size_t>(spec.width) - length;
    std::size_t left = 0;
    if (spec.align == U'>') {
        left = total;
    } else if (spec.align == U'^') {
        left = total / 2;
    }
    const std::string fill = char_text(spec.fill);
    std::string out;
    for (std::size_t i = 0; i < left; ++i) out += fill;
    out += text;
    for (std::size_t i = left; i < total; ++i) out += fill;
    return out;
}

std::string format_text(const std::string& value, const Spec& spec) {
    if (spec.sign == U' ') throw ValueError("Space not allowed in string format specifier");
    if (spec.sign != 0) throw ValueError("Sign not allowed in string format specifier");
    if (spec.no_neg_zero) throw ValueError("Negative zero coercion (z) not allowed in string format specifier");
    if (spec.alternate) throw ValueError("Alternate form (#) not allowed in string format specifier");
    if (spec.align == U'=') throw ValueError("'=' alignment not allowed in string format specifier");
    std::string text = value;
    std::size_t length = cp_length(text);
    if (spec.precision >= 0 && length > static_cast<std::size_t>(spec.precision)) {
        std::size_t pos = 0;
        for (long i = 0; i < spec.precision; ++i) next_cp(text, pos);
        text.resize(pos);
        length = static_cast<std::size_t>(spec.precision);
    }
    return pad(std::move(text), length, spec);
}

// Lays out a number: body is the text without its sign, its first n_digits
// characters the digits to group (then the remainder: ".", fraction,
// exponent, "%"), prefix e.g. "0x".
std::string layout_number(bool negative, const std::string& prefix, const std::string& body, std::size_t n_digits,
                          const Spec& spec) {
    std::string rest = body.substr(n_digits);
    const std::size_t rest_len = cp_length(rest);

    std::string sign;
    if (negative) {
        sign = "-";
    } else if (spec.sign == U'+') {
        sign = "+";
    } else if (spec.sign == U' ') {
        sign = " ";
    }
    const long non_digits = static_cast<long>(sign.size() + prefix.size() + rest_len);
    const long min_width = (spec.fill == U'0' && spec.align == U'=') ? spec.width - non_digits : 0;
    // No digits at all ("inf", a 'c' character): the padding below fills.
    std::string digits;
    if (n_digits > 0) {
        const int group = spec.grouping != 0 ? spec.group_size : 0;
        digits = group_digits(std::string_view(body).substr(0, n_digits), group,
                              static_cast<char>(spec.grouping == 0 ? ',' : spec.grouping), min_width);
    }
    const long used = non_digits + static_cast<long>(digits.size());
    const long padding = spec.width - used;
    std::string left;
    std::string middle;
    std::string right;
    if (padding > 0) {
        const std::string fill = char_text(spec.fill);
        long l = 0;
        long m = 0;
        long r = 0;
        switch (spec.align) {
            case U'<': r = padding; break;
            case U'^': l = padding / 2, r = padding - l; break;
            case U'=': m = padding; break;
            default: l = padding; break;
        }
        for (long i = 0; i < l; ++i) left += fill;
        for (long i = 0; i < m; ++i) middle += fill;
        for (long i = 0; i < r; ++i) right += fill;
    }
    return left + sign + prefix + middle + digits + rest + right;
}

struct Integer {
    bool negative;
    unsigned long long magnitude;
};

Integer integer_of(const Json& v) {
    if (v.is_boolean()) return {false, v.get<bool>() ? 1ULL : 0ULL};
    if (v.is_number_unsigned()) return {false, v.get<unsigned long long>()};
    const long long x = v.get<long long>();
    if (x < 0) return {true, 0ULL - static_cast<unsigned long long>(x)};
    return {false, static_cast<unsigned long long>(x)};
}

double integer_as_double(const Integer& i) {
    const double m = static_cast<double>(i.magnitude);
    return i.negative ? -m : m;
}

std::string format_int(const Integer& value, const Spec& spec) {
    if (spec.precision >= 0) throw ValueError("Precision not allowed in integer format specifier");
    if (spec.no_neg_zero) throw ValueError("Negative zero coercion (z) not allowed in integer format specifier");
    if (spec.type == U'c') {
        if (spec.sign != 0) throw ValueError("Sign not allowed with integer format specifier 'c'");
        if (spec.alternate) throw ValueError("Alternate form (#) not allowed with integer format specifier 'c'");
        if (value.negative || value.magnitude > 0x10FFFF) throw ValueError("%c arg not in range(0x110000)");
        Spec plain = spec;
        plain.grouping = 0;
        // The character is laid out as a remainder (no digits to group).
        return layout_number(false, "", char_text(static_cast<char32_t>(value.magnitude)), 0, plain);
    }
    int base = 10;
    std::string prefix;
    switch (spec.type) {
        case U'b': base = 2, prefix = "0b"; break;
        case U'o': base = 8, prefix = "0o"; break;
        case U'x': base = 16, prefix = "0x"; break;
        case U'X': base = 16, prefix = "0X"; break;
        default: break;
    }
    if (!spec.alternate) prefix.clear();
    std::string digits = digits_in_base(value.magnitude, base);
    if (spec.type == U'X') digits = to_upper_ascii(digits);
    return layout_number(value.negative, prefix, digits, digits.size(), spec);
}

// The 'g' presentation of a finite a >= 0 with p significant digits: exponent
// form when the exponent is below -4 or at least p (p - 1 with add_dot_0,
// which also keeps ".0" on whole numbers); trailing zeros dropped unless alt.
// (glibc's "%#g" can lose the zeros after a rounding carry, so the digits
// come from "%e" and are laid out here.)
std::string general_format(double a, int p, bool alt, bool add_dot_0) {
    if (p == 0) p = 1;
    const std::string sci = printf_double("e", false, p - 1, a);
    const std::size_t epos = sci.find('e');
    const int exp10 = std::atoi(sci.c_str() + epos + 1);
    std::string digits;
    for (std::size_t i = 0; i < epos; ++i) {
        if (sci[i] != '.') digits += sci[i];
    }
    if (!alt) {
        while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    }
    if (exp10 < -4 || exp10 >= (add_dot_0 ? p - 1 : p)) {
        std::string out(1, digits[0]);
        if (digits.size() > 1 || alt) out += '.';
        out.append(digits, 1, std::string::npos);
        char buf[16];
        std::snprintf(buf, sizeof buf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
        return out + buf;
    }
    if (exp10 < 0) return "0." + std::string(static_cast<std::size_t>(-exp10 - 1), '0') + digits;
    const std::size_t int_len = static_cast<std::size_t>(exp10) + 1;
    if (digits.size() < int_len) digits.append(int_len - digits.size(), '0');
    std::string out = digits.substr(0, int_len);
    const std::string frac = digits.substr(int_len);
    if (!frac.empty()) {
        out += "." + frac;
    } else if (add_dot_0) {
        out += ".0";
    } else if (alt) {
        out += ".";
    }
    return out;
}

// The text of |x| (no sign) for a float presentation type.
std::string float_body(double x, const Spec& spec, char32_t type) {
    const double a = std::fabs(x);
    const bool upper = type == U'E' || type == U'F' || type == U'G';
    if (std::isnan(x)) return std::string(upper ? "NAN" : "nan") + (type == U'%' ? "%" : "");
    if (std::isinf(x)) return std::string(upper ? "INF" : "inf") + (type == U'%' ? "%" : "");
    const int precision = spec.precision < 0 ? 6 : static_cast<int>(spec.precision);
    switch (type) {
        case U'e': return printf_double("e", spec.alternate, precision, a);
        case U'E': return printf_double("E", spec.alternate, precision, a);
        case U'f': return printf_double("f", spec.alternate, precision, a);
        case U'F': return printf_double("F", spec.alternate, precision, a);
        case U'g':
        case U'n': return general_format(a, precision, spec.alternate, false);
        case U'G': return to_upper_ascii(general_format(a, precision, spec.alternate, false));
        case U'%': return printf_double("f", spec.alternate, precision, a * 100) + "%";
        default: break;
    }
    // No type: the shortest repr without a precision; with one, like 'g' but
    // switching to exponent form one digit earlier and keeping ".0".
    if (spec.precision < 0) {
        std::string r = float_text(a);
        if (spec.alternate && r.find('.') == std::string::npos) {
            const std::size_t e = r.find('e');
            r.insert(e == std::string::npos ? r.size() : e, ".");
        }
        return r;
    }
    return general_format(a, precision, spec.alternate, true);
}

std::string format_float(double x, const Spec& spec) {
    const char32_t type = spec.type;
    const std::string body = float_body(x, spec, type);
    bool negative = std::signbit(x) && !std::isnan(x);
    if (negative && spec.no_neg_zero) {
        const std::size_t stop = body.find_first_of("eE%");
        const std::string mantissa = body.substr(0, stop);
        if (mantissa.find_first_of("123456789") == std::string::npos && !std::isinf(x)) negative = false;
    }
    std::size_t n_digits = 0;
    while (n_digits < body.size() && body[n_digits] >= '0' && body[n_digits] <= '9') ++n_digits;
    return layout_number(negative, "", body, n_digits, spec);
}

std::string format_value(const Json& value, std::string_view spec_text) {
    if (spec_text.empty()) return to_text(value);
    const std::string name = type_name(value);
    switch (value.type()) {
        case Json::value_t::string: {
            const Spec spec = parse_spec(spec_text, U's', false, name);
            if (spec.type != U's') unknown_type(spec.type, name);
            return format_text(value.get_ref<const std::string&>(), spec);
        }
        case Json::value_t::boolean:
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: {
            const Spec spec = parse_spec(spec_text, U'd', true, name);
            switch (spec.type) {
                case U'b': case U'c': case U'd': case U'o': case U'x': case U'X': case U'n':
                    return format_int(integer_of(value), spec);
                case U'e': case U'E': case U'f': case U'F': case U'g': case U'G': case U'%':
                    return format_float(integer_as_double(integer_of(value)), spec);
                default: unknown_type(spec.type, name);
            }
        }
        case Json::value_t::number_float: {
            const Spec spec = parse_spec(spec_text, 0, true, name);
            switch (spec.type) {
                case 0: case U'e': case U'E': case U'f': case U'F': case U'g': case U'G': case U'n': case U'%':
                    return format_float(value.get<double>(), spec);
                default: unknown_type(spec.type, name);
            }
        }
        default:
            throw ValueError("unsupported format string passed to " + name + ".__format__");
    }
}

// Renders one replacement field (the text between the braces).
void render_field(std::string& out, std::string_view field, const Json& fields) {
    // The field name ends at ':' or '!' (brackets may hold either).
    std::size_t i = 0;
    char stop = 0;
    while (i < field.size()) {
        const char c = field[i];
        if (c == '{') throw ValueError("unexpected '{' in field name");
        if (c == '[') {
            while (i < field.size() && field[i] != ']') ++i;
            if (i < field.size()) ++i;
            continue;
        }
        if (c == ':' || c == '!') {
            stop = c;
            break;
        }
        ++i;
    }
    const std::string_view name = field.substr(0, i);
    std::string_view spec;
    bool has_conversion = false;
    if (stop == '!') {
        if (i + 1 >= field.size()) throw ValueError("end of string while looking for conversion specifier");
        has_conversion = true;
        if (i + 2 < field.size()) {
            if (field[i + 2] != ':') throw ValueError("expected ':' after conversion specifier");
            spec = field.substr(i + 3);
        }
    } else if (stop == ':') {
        spec = field.substr(i + 1);
    }

    // The first part of the name (before any attribute or index access).
    const std::size_t first_end = std::min(name.find('.'), name.find('['));
    const std::string_view first = name.substr(0, first_end);
    bool all_digits = true;
    long index = 0;
    for (std::size_t pos = 0; pos < first.size();) {
        const int d = digit_value(next_cp(first, pos));
        if (d < 0) {
            all_digits = false;
            break;
        }
        index = std::min<long>(index * 10 + d, 1000000000L);
    }
    if (all_digits) {
        // Empty or numeric names ask for positional values; templates have none.
        throw ValueError("Replacement index " + std::to_string(index) + " out of range for positional args tuple");
    }
    const std::string key(first);
    if (!fields.is_object() || !fields.contains(key)) throw KeyError(quoted(key));
    if (first_end != std::string_view::npos) {
        throw ValueError("attribute and index access are not supported in templates: " + quoted(std::string(name)));
    }
    if (has_conversion) throw ValueError("conversions are not supported in templates: " + quoted(std::string(field)));
    if (spec.find('{') != std::string_view::npos) {
        throw ValueError("nested replacement fields are not supported in templates: " + quoted(std::string(spec)));
    }
    out += format_value(fields.at(key), spec);
}

// ---------------------------------------------------------- % formatting

struct PercentFlags {
    bool left = false;
    bool zero = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    long width = -1;
    long precision = -1;
};

std::string pad_plain(std::string text, const PercentFlags& f) {
    const std::size_t len = cp_length(text);
    if (f.width < 0 || static_cast<std::size_t>(f.width) <= len) return text;
    const std::string fill(static_cast<std::size_t>(f.width) - len, ' ');
    return f.left ? text + fill : fill + text;
}

// Sign, prefix and body (digits or "inf"/"nan"...) laid out with the flags.
std::string pad_number(bool negative, const std::string& prefix, const std::string& body, const PercentFlags& f) {
    std::string sign = negative ? "-" : f.plus ? "+" : f.space ? " " : "";
    const std::size_t len = sign.size() + prefix.size() + body.size();
    if (f.width < 0 || static_cast<std::size_t>(f.width) <= len) return sign + prefix + body;
    const std::size_t fill = static_cast<std::size_t>(f.width) - len;
    if (f.left) return sign + prefix + body + std::string(fill, ' ');
    if (f.zero) return sign + prefix + std::string(fill, '0') + body;
    return std::string(fill, ' ') + sign + prefix + body;
}

std::string percent_integer(const Json& arg, char conv, const PercentFlags& f) {
    Integer value{false, 0};
    const bool hex_like = conv == 'o' || conv == 'x' || conv == 'X';
    if (arg.is_boolean() || arg.is_number_integer()) {
        value = integer_of(arg);
    } else if (arg.is_number_float() && !hex_like) {
        const long long v = to_int(arg);  // cut toward zero; NaN and infinity fail
        value = v < 0 ? Integer{true, 0ULL - static_cast<unsigned long long>(v)}
                      : Integer{false, static_cast<unsigned long long>(v)};
    } else {
        throw ValueError(std::string("%") + conv + " format: " + (hex_like ? "an integer" : "a real number") +
                         " is required, not " + type_name(arg));
    }
    int base = 10;
    std::string prefix;
    if (conv == 'o') base = 8, prefix = "0o";
    if (conv == 'x') base = 16, prefix = "0x";
    if (conv == 'X') base = 16, prefix = "0X";
    if (!f.alt) prefix.clear();
    std::string digits = digits_in_base(value.magnitude, base);
    if (conv == 'X') digits = to_upper_ascii(digits);
    if (f.precision >= 0 && digits.size() < static_cast<std::size_t>(f.precision)) {
        digits.insert(0, static_cast<std::size_t>(f.precision) - digits.size(), '0');
    }
    return pad_number(value.negative, prefix, digits, f);
}

std::string percent_float(const Json& arg, char conv, const PercentFlags& f) {
    if (!(arg.is_boolean() || arg.is_number())) throw ValueError("must be real number, not " + type_name(arg));
    const double x = to_float(arg);
    std::string body;
    const bool upper = conv == 'E' || conv == 'F' || conv == 'G';
    if (std::isnan(x)) {
        body = upper ? "NAN" : "nan";
    } else if (std::isinf(x)) {
        body = upper ? "INF" : "inf";
    } else {
        const int precision = f.precision < 0 ? 6 : static_cast<int>(f.precision);
        if (conv == 'g') {
            body = general_format(std::fabs(x), precision, f.alt, false);
        } else if (conv == 'G') {
            body = to_upper_ascii(general_format(std::fabs(x), precision, f.alt, false));
        } else {
            body = printf_double(std::string(1, conv).c_str(), f.alt, precision, std::fabs(x));
        }
    }
    return pad_number(std::signbit(x) && !std::isnan(x), "", body, f);
}

}  // namespace

std::string format_template(std::string_view tmpl, const Json& fields) {
    std::string out;
    std::size_t i = 0;
    const std::size_t n = tmpl.size();
    while (i < n) {
        const char c = tmpl[i];
        if (c == '{') {
            if (i + 1 >= n) throw ValueError("Single '{' encountered in format string");
            if (tmpl[i + 1] == '{') {
                out += '{';
                i += 2;
                continue;
            }
            std::size_t j = i + 1;
            int depth = 1;
            for (; j < n; ++j) {
                if (tmpl[j] == '{') {
                    ++depth;
                } else if (tmpl[j] == '}' && --depth == 0) {
                    break;
                }
            }
            if (j >= n) throw ValueError("expected '}' before end of string");
            render_field(out, tmpl.substr(i + 1, j - i - 1), fields);
            i = j + 1;
        } else if (c == '}') {
            if (i + 1 < n && tmpl[i + 1] == '}') {
                out += '}';
                i += 2;
                continue;
            }
            throw ValueError("Single '}' encountered in format string");
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::string percent_format(std::string_view fmt, const std::vector<Json>& args) {
    std::string out;
    std::size_t next_arg = 0;
    auto take = [&]() -> const Json& {
        if (next_arg >= args.size()) throw ValueError("not enough arguments for format string");
        return args[next_arg++];
    };
    auto read_count = [&](std::size_t& i, bool is_width) -> long {
        if (i < fmt.size() && fmt[i] == '*') {
            ++i;
            const Json& a = take();
            if (!(a.is_number_integer() || a.is_boolean())) throw ValueError("* wants int");
            long long v = to_int(a);
            if (v > kMaxWidth || v < -kMaxWidth) throw ValueError(is_width ? "width too big" : "precision too big");
            return static_cast<long>(v);
        }
        long v = -1;
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
            v = (v < 0 ? 0 : v) * 10 + (fmt[i] - '0');
            if (v > kMaxWidth) throw ValueError(is_width ? "width too big" : "precision too big");
            ++i;
        }
        return v;
    };
    std::size_t i = 0;
    while (i < fmt.size()) {
        const char c = fmt[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        ++i;
        if (i >= fmt.size()) throw ValueError("incomplete format");
        if (fmt[i] == '(') throw ValueError("format requires a mapping");
        PercentFlags f;
        for (; i < fmt.size(); ++i) {
            const char flag = fmt[i];
            if (flag == '-') {
                f.left = true;
            } else if (flag == '+') {
                f.plus = true;
            } else if (flag == ' ') {
                f.space = true;
            } else if (flag == '#') {
                f.alt = true;
            } else if (flag == '0') {
                f.zero = true;
            } else {
                break;
            }
        }
        f.width = read_count(i, true);
        if (f.width < -1) {
            f.left = true;
            f.width = -f.width;
        }
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            f.precision = read_count(i, false);
            if (f.precision < 0) f.precision = 0;
        }
        while (i < fmt.size() && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L')) ++i;
        if (i >= fmt.size()) throw ValueError("incomplete format");
        const char conv = fmt[i];
        const std::size_t conv_pos = i;
        ++i;
        switch (conv) {
            case '%': out += '%'; break;
            case 's':
            case 'r': {
                std::string text = conv == 's' ? to_text(take()) : repr_value(take());
                if (f.precision >= 0 && cp_length(text) > static_cast<std::size_t>(f.precision)) {
                    std::size_t pos = 0;
                    for (long k = 0; k < f.precision; ++k) next_cp(text, pos);
                    text.resize(pos);
                }
                out += pad_plain(std::move(text), f);
                break;
            }
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X': out += percent_integer(take(), conv, f); break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G': out += percent_float(take(), conv, f); break;
            default: {
                const std::size_t index = cp_length(fmt.substr(0, conv_pos));
                std::size_t pos = conv_pos;
                const char32_t cp = next_cp(fmt, pos);
                char buf[96];
                std::snprintf(buf, sizeof buf, "' (0x%x) at index %zu", static_cast<unsigned>(cp), index);
                throw ValueError("unsupported format character '" + char_text(cp) + buf);
            }
        }
    }
    if (next_arg < args.size()) throw ValueError("not all arguments converted during string formatting");
    return out;
}

}  // namespace qv
