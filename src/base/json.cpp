#include "base/json.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/number.h"
#include "base/utf.h"

namespace qv {

// ---------------------------------------------------------------- UTF-8 check

std::optional<std::string> utf8_decode_error(std::string_view b) {
    const std::size_t n = b.size();
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
    auto error = [&](std::size_t first, std::size_t last, const char* reason) {
        char buf[160];
        if (first == last) {
            std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", byte(first),
                          first, reason);
        } else {
            std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", first, last,
                          reason);
        }
        return std::optional<std::string>(buf);
    };
    while (i < n) {
        const unsigned char c = byte(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int need = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c == 0xE0) {
            need = 2, lo = 0xA0;
        } else if (c == 0xED) {
            need = 2, hi = 0x9F;
        } else if (c >= 0xE1 && c <= 0xEF) {
            need = 2;
        } else if (c == 0xF0) {
            need = 3, lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            need = 3;
        } else if (c == 0xF4) {
            need = 3, hi = 0x8F;
        } else {
            return error(i, i, "invalid start byte");
        }
        std::size_t j = i + 1;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= n) return error(i, n - 1, "unexpected end of data");
            const unsigned char lo_k = k == 0 ? lo : 0x80;
            const unsigned char hi_k = k == 0 ? hi : 0xBF;
            if (byte(j) < lo_k || byte(j) > hi_k) return error(i, j - 1, "invalid continuation byte");
        }
        i = j;
    }
    return std::nullopt;
}

// --------------------------------------------------------------------- reader

namespace {

constexpr int kMaxDepth = 1000;

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    Json parse_document() {
        skip_ws();
        Json value = parse_value(0);
        skip_ws();
        if (pos_ != s_.size()) fail("Extra data", pos_);
        return value;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;

    [[noreturn]] void fail(const char* what, std::size_t at) const {
        // Positions count characters (code points), lines and columns from 1.
        std::size_t chars = 0;
        std::size_t line = 1;
        std::size_t line_start_char = 0;
        for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(s_[i]);
            if ((c & 0xC0) == 0x80) continue;
            ++chars;
            if (c == '\n') {
                ++line;
                line_start_char = chars;
            }
        }
        const std::size_t column = chars - line_start_char + 1;
        throw JsonError(std::string(what) + ": line " + std::to_string(line) + " column " + std::to_string(column) +
                        " (char " + std::to_string(chars) + ")");
    }

    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }

    void skip_ws() {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    bool starts_with(std::string_view word) const { return s_.substr(pos_, word.size()) == word; }

    Json parse_value(int depth) {
        if (at_end()) fail("Expecting value", pos_);
        const char c = peek();
        switch (c) {
            case '"': return Json(parse_string());
            case '{': return parse_object(depth + 1);
            case '[': return parse_array(depth + 1);
            default: break;
        }
        if (starts_with("null")) return pos_ += 4, Json(nullptr);
        if (starts_with("true")) return pos_ += 4, Json(true);
        if (starts_with("false")) return pos_ += 5, Json(false);
        if (starts_with("NaN")) return pos_ += 3, Json(std::numeric_limits<double>::quiet_NaN());
        if (starts_with("Infinity")) return pos_ += 8, Json(std::numeric_limits<double>::infinity());
        if (starts_with("-Infinity")) return pos_ += 9, Json(-std::numeric_limits<double>::infinity());
        return parse_number();
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    Json parse_number() {
        const std::size_t start = pos_;
        std::size_t i = pos_;
        if (i < s_.size() && s_[i] == '-') ++i;
        if (i < s_.size() && s_[i] >= '1' && s_[i] <= '9') {
            while (i < s_.size() && digit(s_[i])) ++i;
        } else if (i < s_.size() && s_[i] == '0') {
            ++i;
        } else {
            fail("Expecting value", start);
        }
        bool is_float = false;
        if (i + 1 < s_.size() && s_[i] == '.' && digit(s_[i + 1])) {
            is_float = true;
            i += 2;
            while (i < s_.size() && digit(s_[i])) ++i;
        }
        if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
            std::size_t j = i + 1;
            if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
            const std::size_t digits_start = j;
            while (j < s_.size() && digit(s_[j])) ++j;
            if (j > digits_start) {
                is_float = true;
                i = j;
            }
        }
        pos_ = i;
        const std::string literal(s_.substr(start, i - start));
        if (!is_float) {
            errno = 0;
            if (literal[0] == '-') {
                char* end = nullptr;
                const long long v = std::strtoll(literal.c_str(), &end, 10);
                if (errno == 0) return Json(v);
            } else {
                char* end = nullptr;
                const unsigned long long v = std::strtoull(literal.c_str(), &end, 10);
                if (errno == 0) return Json(v);
            }
        }
        return Json(std::strtod(literal.c_str(), nullptr));
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits at s_[at], or -1.
    int hex4(std::size_t at) const {
        if (at + 4 > s_.size()) return -1;
        int v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int h = hex_value(s_[at + k]);
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        return v;
    }

    std::string parse_string() {
        const std::size_t begin = pos_;  // the opening quote
        ++pos_;
        std::string out;
        while (true) {
            if (at_end()) fail("Unterminated string starting at", begin);
            const char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) fail("Invalid control character at", pos_);
            if (c != '\\') {
                out.push_back(c);
                ++pos_;
                continue;
            }
            const std::size_t backslash = pos_;
            if (pos_ + 1 >= s_.size()) fail("Unterminated string starting at", begin);
            const char e = s_[pos_ + 1];
            pos_ += 2;
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    // The escape must leave room for the closing quote.
                    int cp = pos_ + 4 < s_.size() ? hex4(pos_) : -1;
                    if (cp < 0) fail("Invalid \\uXXXX escape", backslash + 1);
                    pos_ += 4;
                    if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 6 < s_.size() && s_[pos_] == '\\' &&
                        s_[pos_ + 1] == 'u') {
                        const int low = hex4(pos_ + 2);
                        if (low < 0) fail("Invalid \\uXXXX escape", pos_ + 1);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                            pos_ += 6;
                        }
                    }
                    // A lone surrogate cannot be held in UTF-8 text: it
                    // becomes U+FFFD.
                    append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default: fail("Invalid \\escape", backslash);
            }
        }
    }

    void check_depth(int depth) const {
        if (depth > kMaxDepth) fail("Maximum nesting depth exceeded", pos_);
    }

    Json parse_object(int depth) {
        check_depth(depth);
        ++pos_;  // '{'
        Json obj = Json::object();
        skip_ws();
        if (!at_end() && peek() == '}') {
            ++pos_;
            return obj;
        }
        while (true) {
            if (at_end() || peek() != '"') fail("Expecting property name enclosed in double quotes", pos_);
            std::string key = parse_string();
            skip_ws();
            if (at_end() || peek() != ':') fail("Expecting ':' delimiter", pos_);
            ++pos_;
            skip_ws();
            obj[key] = parse_value(depth);
            skip_ws();
            if (!at_end() && peek() == '}') {
                ++pos_;
                return obj;
            }
            if (at_end() || peek() != ',') fail("Expecting ',' delimiter", pos_);
            ++pos_;
            skip_ws();
        }
    }

    Json parse_array(int depth) {
        check_depth(depth);
        ++pos_;  // '['
        Json arr = Json::array();
        skip_ws();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return arr;
        }
        while (true) {
            arr.push_back(parse_value(depth));
            skip_ws();
            if (!at_end() && peek() == ']') {
                ++pos_;
                return arr;
            }
            if (at_end() || peek() != ',') fail("Expecting ',' delimiter", pos_);
            ++pos_;
            skip_ws();
        }
    }
};

}  // namespace

Json parse_json(std::string_view text) {
    if (auto err = utf8_decode_error(text)) throw JsonError(*err);
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        throw JsonError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
    }
    return Parser(text).parse_document();
}

// --------------------------------------------------------------------- writer

namespace {

struct Style {
    int indent;            // < 0: everything on one line
    const char* item_sep;  // between members (at line ends when indenting)
    const char* key_sep;
    bool ascii;  // escape everything outside printable ASCII
    bool sort_keys;
};

const char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned v) {
    out += "\\u";
    out += kHex[(v >> 12) & 0xF];
    out += kHex[(v >> 8) & 0xF];
    out += kHex[(v >> 4) & 0xF];
    out += kHex[v & 0xF];
}

void write_string(std::string& out, std::string_view s, bool ascii) {
    out += '"';
    std::size_t pos = 0;
    while (pos < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            ++pos;
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20 || (ascii && c == 0x7F)) {
                        append_u_escape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            continue;
        }
        const char32_t cp = next_cp(s, pos);  // invalid bytes come back as U+FFFD
        if (!ascii) {
            append_utf8(out, cp);
        } else if (cp >= 0x10000) {
            const unsigned v = static_cast<unsigned>(cp) - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_u_escape(out, static_cast<unsigned>(cp));
        }
    }
    out += '"';
}

// JSON has no NaN or infinity, and strict readers refuse a whole body for
// one of them: every form writes null in their place.
void write_float(std::string& out, double d) {
    if (std::isfinite(d)) {
        out += float_text(d);
    } else {
        out += "null";
    }
}

void newline(std::string& out, const Style& st, int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(st.indent) * static_cast<std::size_t>(level), ' ');
}

void write_value(std::string& out, const Json& v, const Style& st, int level) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
        case Json::value_t::binary: out += "null"; return;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: out += std::to_string(v.get<long long>()); return;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); return;
        case Json::value_t::number_float: write_float(out, v.get<double>()); return;
        case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), st.ascii); return;
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += st.item_sep;
                first = false;
                if (st.indent >= 0) newline(out, st, level + 1);
                write_value(out, item, st, level + 1);
            }
            if (st.indent >= 0) newline(out, st, level);
            out += ']';
            return;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            std::vector<std::pair<const std::string*, const Json*>> members;
            members.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
            if (st.sort_keys) {
                // Byte order of UTF-8 is code-point order.
                std::stable_sort(members.begin(), members.end(),
                                 [](const auto& a, const auto& b) { return *a.first < *b.first; });
            }
            out += '{';
            bool first = true;
            for (const auto& [key, item] : members) {
                if (!first) out += st.item_sep;
                first = false;
                if (st.indent >= 0) newline(out, st, level + 1);
                write_string(out, *key, st.ascii);
                out += st.key_sep;
                write_value(out, *item, st, level + 1);
            }
            if (st.indent >= 0) newline(out, st, level);
            out += '}';
            return;
        }
    }
}

std::string dump(const Json& value, const Style& style) {
    std::string out;
    write_value(out, value, style, 0);
    return out;
}

}  // namespace

std::string dump_state(const Json& value) {
    std::string out = dump(value, Style{2, ",", ": ", false, false});
    out += '\n';
    return out;
}

std::string dump_canonical(const Json& value) { return dump(value, Style{-1, ",", ":", false, true}); }

std::string dump_wire(const Json& value) { return dump(value, Style{-1, ", ", ": ", true, false}); }

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_line(const Json& value) { return dump(value, Style{-1, ", ", ": ", false, false}); }

}  // namespace qv
