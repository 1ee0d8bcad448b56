#pragma once
// The request guard of the console: every request must name the host
// localhost, may come only from the console's own origin, and a
// state-changing request under "/api/" must carry the console token.

#include <optional>
#include <string>

#include "base/value.h"

namespace qv::web {

inline constexpr const char* TOKEN_HEADER = "X-DEzav-Token";
inline constexpr const char* TOKEN_COOKIE = "dezav_token";
inline constexpr const char* SESSION_COOKIE = "session";

// What the guard reads of a request. Absent headers are nullopt.
struct GuardInput {
    std::string method;
    std::string path;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> token_header;
    std::optional<std::string> cookie;  // the "Cookie" header(s), joined by "; "
};

struct GuardRefusal {
    int status = 403;
    std::string error;  // the text of {"error": ...}
};

// The refusal for this request, or nullopt when it may pass. port is the
// port being served: an Origin passes when it is exactly "http://localhost"
// or "http://localhost:<port>".
std::optional<GuardRefusal> check_request(const GuardInput& request, const std::string& token, int port);

// The value of one cookie in a Cookie header, or nullopt.
std::optional<std::string> cookie_value(const std::string& header, const std::string& name);

// The signed session: base64url(JSON object) "." base64url(HMAC-SHA256
// under the token). session_data gives the object when the signature holds,
// else an empty object.
std::string sign_session(const Json& data, const std::string& token);
Json session_data(const std::string& cookie, const std::string& token);

}  // namespace qv::web
