#include "base/utf.h"

#include <cstdint>
#include <cstdio>

#include "base/errors.h"

namespace qv {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Result of decoding one sequence: the code point, or an error with the
// reason and how many bytes belong to the bad sequence.
struct Decoded {
    char32_t cp;
    std::size_t length;    // bytes consumed (on error: bytes of the bad sequence, at least 1)
    const char* error;     // nullptr when valid
};

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
Decoded decode_at(std::string_view s, std::size_t pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
    const std::size_t left = s.size() - pos;
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return {b0, 1, nullptr};
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {kReplacement, 1, "invalid start byte"};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (k >= left) return {kReplacement, k, "unexpected end of data"};
        const unsigned char b = p[k];
        const bool ok = k == 1 ? (b >= lo && b <= hi) : is_cont(b);
        if (!ok) return {kReplacement, k, "invalid continuation byte"};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, nullptr};
}

[[noreturn]] void throw_decode_error(std::string_view s, std::size_t pos, const Decoded& d) {
    char buf[160];
    const auto byte = static_cast<unsigned char>(s[pos]);
    if (d.length > 1) {
        std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", pos,
                      pos + d.length - 1, d.error);
    } else {
        std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", byte, pos,
                      d.error);
    }
    throw ValueError(buf);
}

inline bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
        return;
    }
    if (is_surrogate(cp) || cp > 0x10FFFF) cp = kReplacement;
    char buf[4];
    std::size_t n;
    if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        buf[0] = static_cast<char>(0xF0 | (cp >> 18));
        buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    out.append(buf, n);
}

namespace {

// Decodes strict UTF-8, handing each code point to `emit`; the first invalid
// sequence throws the decoding error.
template <class Emit>
void decode_strict(std::string_view text, Emit&& emit) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            emit(static_cast<char32_t>(b));
            ++pos;
            continue;
        }
        const Decoded d = decode_at(text, pos);
        if (d.error) throw_decode_error(text, pos, d);
        emit(d.cp);
        pos += d.length;
    }
}

}  // namespace

std::u32string utf8_to_u32(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    decode_strict(text, [&](char32_t cp) { out.push_back(cp); });
    return out;
}

std::string u32_to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) append_utf8(out, cp);
    return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    decode_strict(text, [&](char32_t cp) {
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    });
    return out;
}

namespace {

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::size_t utf16_to_utf8_into(std::u16string_view text, char* out, bool drop_lone_surrogates) {
    char* o = out;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t u = text[i];
        if (u < 0x80) {
            *o++ = static_cast<char>(u);
        } else if (u < 0x800) {
            *o++ = static_cast<char>(0xC0 | (u >> 6));
            *o++ = static_cast<char>(0x80 | (u & 0x3F));
        } else if (u < 0xD800 || u > 0xDFFF) {
            *o++ = static_cast<char>(0xE0 | (u >> 12));
            *o++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (u & 0x3F));
        } else if (is_high(static_cast<char16_t>(u)) && i + 1 < n && is_low(text[i + 1])) {
            const char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
            *o++ = static_cast<char>(0xF0 | (cp >> 18));
            *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (cp & 0x3F));
            ++i;
        } else if (!drop_lone_surrogates) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "lone surrogate U+%04X at UTF-16 position %zu", unsigned(u), i);
            throw ValueError(buf);
        }
    }
    return static_cast<std::size_t>(o - out);
}

std::string utf16_to_utf8(std::u16string_view text, bool drop_lone_surrogates) {
    // First the exact size, so that the text is allocated once at its size.
    // A pair takes four bytes for its two units; a dropped lone surrogate none.
    const std::size_t n = text.size();
    std::size_t size = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t u = text[i];
        if (u < 0x80) {
            size += 1;
        } else if (u < 0x800) {
            size += 2;
        } else if (u < 0xD800 || u > 0xDFFF) {
            size += 3;
        } else if (is_high(u) && i + 1 < n && is_low(text[i + 1])) {
            size += 4;
            ++i;
        }
    }
    std::string out(size, '\0');
    utf16_to_utf8_into(text, out.data(), drop_lone_surrogates);
    return out;
}

std::size_t cp_length(std::string_view text) {
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        next_cp(text, pos);
        ++n;
    }
    return n;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Decoded d = decode_at(text, pos);
        if (d.error) return false;
        pos += d.length;
    }
    return true;
}

char32_t detail::next_cp_multibyte(std::string_view text, std::size_t& pos) noexcept {
    const Decoded d = decode_at(text, pos);
    pos += d.error ? 1 : d.length;
    return d.cp;
}

}  // namespace qv
