#pragma once
// Unicode text rules: white space, case mapping, line breaks, decimal digits
// and printability. They behave exactly like the string methods of the
// reference dynamic language (Unicode 14 data), on UTF-8 text.

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// White space: U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
// (U+200B and U+FEFF are not white space.)
inline bool is_space(char32_t cp) noexcept {
    if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || cp >= 0x1C;
    if (cp < 0x85) return false;
    switch (cp) {
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Remove white space (is_space) from both ends / the start / the end.
std::string strip(std::string_view text);
std::string lstrip(std::string_view text);
std::string rstrip(std::string_view text);
// strip as a view into text, for hot loops that keep only some results.
std::string_view strip_view(std::string_view text) noexcept;

// Full Unicode case mappings: "ß" upper-cases to "SS", "İ" lower-cases to
// "i" + U+0307, a capital sigma at the end of a word lower-cases to "ς".
std::string lower(std::string_view text);
std::string upper(std::string_view text);

// Whether text equals lower_word (written in lower case) with its ASCII
// letters in either case: protocol tokens and number words, not prose.
bool ascii_iequals(std::string_view text, std::string_view lower_word) noexcept;

// Splits at line breaks: "\n", "\r", "\r\n" (one break), U+000B, U+000C,
// U+001C, U+001D, U+001E, U+0085, U+2028, U+2029. A trailing break does not
// start an extra (empty) line; an empty text has no lines. With keepends each
// line keeps its break.
std::vector<std::string> splitlines(std::string_view text, bool keepends = false);
// splitlines without keepends, as views into text (no copy of the lines).
std::vector<std::string_view> splitlines_views(std::string_view text);

namespace detail {
int digit_value_non_ascii(char32_t cp) noexcept;
bool is_printable_non_ascii(char32_t cp) noexcept;
}  // namespace detail

// The decimal value (0..9) of a character of category Nd, -1 otherwise
// (full-width and Arabic-Indic digits count by their value).
inline int digit_value(char32_t cp) noexcept {
    if (cp < 0x80) return (cp >= '0' && cp <= '9') ? static_cast<int>(cp - '0') : -1;
    return detail::digit_value_non_ascii(cp);
}

inline bool is_decimal(char32_t cp) noexcept { return digit_value(cp) >= 0; }

// Printable: every character except those of categories Cc, Cf, Cs, Co, Cn,
// Zl, Zp, Zs, with the one exception that U+0020 (space) is printable.
inline bool is_printable(char32_t cp) noexcept {
    if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
    return detail::is_printable_non_ascii(cp);
}

}  // namespace qv
