#include "base/repr.h"

#include "base/text.h"
#include "base/utf.h"

namespace qv {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex_escape(std::string& out, char kind, char32_t cp, int digits) {
    out.push_back('\\');
    out.push_back(kind);
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
}

void append_escaped_cp(std::string& out, char32_t cp) {
    if (cp < 0x100) {
        append_hex_escape(out, 'x', cp, 2);
    } else if (cp < 0x10000) {
        append_hex_escape(out, 'u', cp, 4);
    } else {
        append_hex_escape(out, 'U', cp, 8);
    }
}

}  // namespace

std::string quoted(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';

    std::string out;
    out.reserve(text.size() + 2);
    out.push_back(quote);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            ++pos;
            if (b == static_cast<unsigned char>(quote) || b == '\\') {
                out.push_back('\\');
                out.push_back(static_cast<char>(b));
            } else if (b == '\t') {
                out += "\\t";
            } else if (b == '\n') {
                out += "\\n";
            } else if (b == '\r') {
                out += "\\r";
            } else if (b < 0x20 || b == 0x7F) {
                append_hex_escape(out, 'x', b, 2);
            } else {
                out.push_back(static_cast<char>(b));
            }
            continue;
        }
        const std::size_t start = pos;
        const char32_t cp = next_cp(text, pos);
        const bool invalid = cp == 0xFFFD && pos - start != 3;
        if (invalid) {
            // A byte that is not UTF-8 shows the way the reference language
            // keeps such bytes in text: as the lone surrogate U+DC80..U+DCFF.
            append_hex_escape(out, 'u', 0xDC00 + b, 4);
        } else if (is_printable(cp)) {
            out.append(text.substr(start, pos - start));
        } else {
            append_escaped_cp(out, cp);
        }
    }
    out.push_back(quote);
    return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted(items[i]);
    }
    out += "]";
    return out;
}

std::string quoted_or_none(const std::optional<std::string>& text) { return text ? quoted(*text) : "None"; }

}  // namespace qv
