#include "app/web/guard.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "app/web/console_state.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"

namespace qv::web {

namespace {

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string b64url_nopad(const std::string& bytes) {
    std::string text = base64url_encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::string hmac_sha256(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<const char*>(out), len);
}

bool session_ok(const std::optional<std::string>& cookie_header, const std::string& token) {
    if (!cookie_header) return false;
    auto value = cookie_value(*cookie_header, SESSION_COOKIE);
    if (!value) return false;
    Json data = session_data(*value, token);
    return data.contains("ok") && truthy(data["ok"]);
}

}  // namespace

std::optional<std::string> cookie_value(const std::string& header, const std::string& name) {
    std::size_t pos = 0;
    while (pos <= header.size()) {
        std::size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string part = strip(std::string_view(header).substr(pos, end - pos));
        std::size_t eq = part.find('=');
        if (eq != std::string::npos && strip(part.substr(0, eq)) == name) {
            std::string value = strip(part.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return value;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

std::string sign_session(const Json& data, const std::string& token) {
    std::string payload = b64url_nopad(dump_line(data));
    return payload + "." + b64url_nopad(hmac_sha256(token, payload));
}

Json session_data(const std::string& cookie, const std::string& token) {
    std::size_t dot = cookie.rfind('.');
    if (dot == std::string::npos || token.empty()) return Json::object();
    std::string payload = cookie.substr(0, dot);
    std::string mac = cookie.substr(dot + 1);
    if (!tokens_equal(mac, b64url_nopad(hmac_sha256(token, payload)))) return Json::object();
    try {
        std::string padded = payload + std::string((4 - payload.size() % 4) % 4, '=');
        Json data = parse_json(base64url_decode(padded));
        if (data.is_object()) return data;
    } catch (const std::exception&) {
    }
    return Json::object();
}

std::optional<GuardRefusal> check_request(const GuardInput& request, const std::string& token, int port) {
    std::string host = request.host.value_or("");
    host = host.substr(0, host.find(':'));
    if (host != "localhost") return GuardRefusal{403, "host not allowed"};

    // The page's own origin only: scheme, host and port compared whole, so
    // that a look-alike host such as localhost.example.org is refused.
    if (request.origin && !request.origin->empty()) {
        const std::string& origin = *request.origin;
        if (origin != "http://localhost" && origin != "http://localhost:" + std::to_string(port)) {
            return GuardRefusal{403, "origin not allowed"};
        }
    }

    const std::string& m = request.method;
    if (m != "GET" && m != "HEAD" && m != "OPTIONS" && starts_with(request.path, "/api/")) {
        std::optional<std::string> offered;
        if (request.token_header && !request.token_header->empty()) {
            offered = request.token_header;
        } else if (request.cookie) {
            offered = cookie_value(*request.cookie, TOKEN_COOKIE);
        }
        bool token_ok = offered && !token.empty() && tokens_equal(*offered, token);
        if (!token_ok && !session_ok(request.cookie, token)) return GuardRefusal{401, "unauthorized"};
    }
    return std::nullopt;
}

}  // namespace qv::web
