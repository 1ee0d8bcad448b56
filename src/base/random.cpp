#include "base/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "base/errors.h"

namespace qv {

std::string SystemRandom::bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        const std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
            throw RuntimeError("random generator failed");
        }
        done += chunk;
    }
    return out;
}

std::string SystemRandom::uuid4() { return uuid4_from_bytes(bytes(16)); }

Random& system_random() {
    static SystemRandom random;
    return random;
}

std::string uuid4_from_bytes(std::string_view sixteen_bytes) {
    if (sixteen_bytes.size() != 16) throw ValueError("a UUID needs 16 bytes");
    std::string b(sixteen_bytes);
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
    const std::string hex = hex_lower(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string hex_lower(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const unsigned char u = static_cast<unsigned char>(c);
        out += digits[u >> 4];
        out += digits[u & 0xF];
    }
    return out;
}

namespace {

std::string encode(std::string_view bytes, const char* alphabet) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

const char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c, bool url_safe) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || (url_safe && c == '-')) return 62;
    if (c == '/' || (url_safe && c == '_')) return 63;
    return -1;
}

// The lenient decoder of the dynamic language: characters outside the
// alphabet are skipped, and the first complete padding ends the data.
std::string decode(std::string_view text, bool url_safe) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            throw ValueError("string argument should contain only ASCII characters");
        }
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    int quad_pos = 0;
    int pads = 0;
    unsigned left = 0;
    std::size_t data_chars = 0;
    for (const char c : text) {
        if (c == '=') {
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
            continue;
        }
        const int v = sextet(c, url_safe);
        if (v < 0) continue;
        ++data_chars;
        pads = 0;
        switch (quad_pos) {
            case 0:
                left = static_cast<unsigned>(v);
                quad_pos = 1;
                break;
            case 1:
                out += static_cast<char>((left << 2) | (static_cast<unsigned>(v) >> 4));
                left = static_cast<unsigned>(v) & 0x0F;
                quad_pos = 2;
                break;
            case 2:
                out += static_cast<char>((left << 4) | (static_cast<unsigned>(v) >> 2));
                left = static_cast<unsigned>(v) & 0x03;
                quad_pos = 3;
                break;
            default:
                out += static_cast<char>((left << 6) | static_cast<unsigned>(v));
                quad_pos = 0;
                break;
        }
    }
    if (quad_pos == 1) {
        throw ValueError("Invalid base64-encoded string: number of data characters (" + std::to_string(data_chars) +
                         ") cannot be 1 more than a multiple of 4");
    }
    if (quad_pos != 0) throw ValueError("Incorrect padding");
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe); }
std::string base64_decode(std::string_view text) { return decode(text, false); }
std::string base64url_decode(std::string_view text) { return decode(text, true); }

}  // namespace qv
