#pragma once
// UTF-8 / UTF-32 / UTF-16 conversion. Text is UTF-8 in std::string everywhere
// inside the program; these helpers move between that form and code points.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Decodes UTF-8 into code points. Throws qv::ValueError on invalid UTF-8
// (overlong forms, surrogates, values above U+10FFFF, truncated sequences).
std::u32string utf8_to_u32(std::string_view text);

// Encodes code points as UTF-8. Surrogates and values above U+10FFFF are
// encoded as U+FFFD.
std::string u32_to_utf8(std::u32string_view text);

// Appends the UTF-8 encoding of one code point (U+FFFD for a surrogate or a
// value above U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Converts UTF-8 to UTF-16 (astral code points become surrogate pairs).
// Throws qv::ValueError on invalid UTF-8.
std::u16string utf8_to_utf16(std::string_view text);

// Converts UTF-16 to UTF-8. A lone surrogate is dropped when
// drop_lone_surrogates is true, and throws qv::ValueError otherwise.
std::string utf16_to_utf8(std::u16string_view text, bool drop_lone_surrogates = true);
// The same conversion into a caller's buffer, which must have room for
// 3 * text.size() bytes; returns the number of bytes written.
std::size_t utf16_to_utf8_into(std::u16string_view text, char* out, bool drop_lone_surrogates = true);

// Number of code points in valid UTF-8 text (counts lead bytes; on invalid
// input each stray byte counts as one).
std::size_t cp_length(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

namespace detail {
char32_t next_cp_multibyte(std::string_view text, std::size_t& pos) noexcept;
}  // namespace detail

// Decodes the code point at text[pos] and advances pos past it; pos must be
// < text.size(). Made for hot loops (ASCII takes one inline branch). Safe on
// any bytes: an invalid or truncated sequence yields U+FFFD and advances one
// byte, and nothing past the end is read.

inline char32_t next_cp(std::string_view text, std::size_t& pos) noexcept {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
        ++pos;
        return b;
    }
    return detail::next_cp_multibyte(text, pos);
}

}  // namespace qv
