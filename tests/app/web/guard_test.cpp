// The request guard's decisions, case by case.
#include <gtest/gtest.h>

#include "app/web/guard.h"

namespace qv::web {
namespace {

constexpr const char* kToken = "tok-ABCDEFGHIJKLMNOPQRSTUVWXYZ012";
constexpr int kPort = 8765;

struct Case {
    const char* name;
    GuardInput in;
    int status;  // 0: passes
    const char* error;
};

GuardInput get(const char* path, std::optional<std::string> host = "localhost:8765") {
    GuardInput in;
    in.method = "GET";
    in.path = path;
    in.host = std::move(host);
    return in;
}

GuardInput post(const char* path) {
    GuardInput in = get(path);
    in.method = "POST";
    return in;
}

template <class F>
GuardInput with(GuardInput in, F change) {
    change(in);
    return in;
}

TEST(Guard, TableOfRequests) {
    const std::string good = kToken;
    const std::vector<Case> cases = {
        {"host with port", get("/"), 0, ""},
        {"host without port", get("/", "localhost"), 0, ""},
        {"ip host", get("/", "127.0.0.1:8765"), 403, "host not allowed"},
        {"upper-case host", get("/", "LOCALHOST:8765"), 403, "host not allowed"},
        {"ipv6 host", get("/", "[::1]:8765"), 403, "host not allowed"},
        {"no host", get("/", std::nullopt), 403, "host not allowed"},
        {"look-alike host", get("/", "localhost.example.org"), 403, "host not allowed"},
        {"own origin", with(get("/"), [](auto& r) { r.origin = "http://localhost:8765"; }), 0, ""},
        {"origin without port", with(get("/"), [](auto& r) { r.origin = "http://localhost"; }), 0, ""},
        {"empty origin", with(get("/"), [](auto& r) { r.origin = ""; }), 0, ""},
        {"null origin", with(get("/"), [](auto& r) { r.origin = "null"; }), 403, "origin not allowed"},
        {"https origin", with(get("/"), [](auto& r) { r.origin = "https://localhost:8765"; }), 403,
         "origin not allowed"},
        {"look-alike origin", with(get("/"), [](auto& r) { r.origin = "http://localhost.attacker.example"; }), 403,
         "origin not allowed"},
        {"origin with other port", with(get("/"), [](auto& r) { r.origin = "http://localhost:9999"; }), 403,
         "origin not allowed"},
        {"origin with user part", with(get("/"), [](auto& r) { r.origin = "http://localhost:8765@evil.example"; }),
         403, "origin not allowed"},
        {"host refused before origin", with(get("/", "evil"), [](auto& r) { r.origin = "null"; }), 403,
         "host not allowed"},
        {"post without token", post("/api/start"), 401, "unauthorized"},
        {"post with token", with(post("/api/start"), [&](auto& r) { r.token_header = good; }), 0, ""},
        {"post with wrong token", with(post("/api/start"), [](auto& r) { r.token_header = "nope"; }), 401,
         "unauthorized"},
        {"token with trailing blank", with(post("/api/start"), [&](auto& r) { r.token_header = good + " "; }), 401,
         "unauthorized"},
        {"token in cookie", with(post("/api/start"), [&](auto& r) { r.cookie = "a=1; dezav_token=" + good; }), 0,
         ""},
        {"empty header, cookie used",
         with(post("/api/start"), [&](auto& r) { r.token_header = ""; r.cookie = "dezav_token=" + good; }), 0, ""},
        {"wrong header wins over cookie",
         with(post("/api/start"), [&](auto& r) { r.token_header = "nope"; r.cookie = "dezav_token=" + good; }), 401,
         "unauthorized"},
        {"get needs no token", get("/api/status"), 0, ""},
        {"head needs no token", with(get("/api/status"), [](auto& r) { r.method = "HEAD"; }), 0, ""},
        {"options needs no token", with(get("/api/start"), [](auto& r) { r.method = "OPTIONS"; }), 0, ""},
        {"post outside /api/", post("/"), 0, ""},
        {"delete under /api/", with(post("/api/start"), [](auto& r) { r.method = "DELETE"; }), 401,
         "unauthorized"},
        {"signed session", with(post("/api/stop"), [&](auto& r) { r.cookie = "session=" + sign_session({{"ok", true}}, good); }),
         0, ""},
        {"session signed with another key",
         with(post("/api/stop"), [&](auto& r) { r.cookie = "session=" + sign_session({{"ok", true}}, "other"); }),
         401, "unauthorized"},
        {"session without ok",
         with(post("/api/stop"), [&](auto& r) { r.cookie = "session=" + sign_session({{"ok", false}}, good); }),
         401, "unauthorized"},
    };
    for (const auto& c : cases) {
        auto refusal = check_request(c.in, good, kPort);
        if (c.status == 0) {
            EXPECT_FALSE(refusal.has_value()) << c.name << ": " << (refusal ? refusal->error : "");
        } else {
            ASSERT_TRUE(refusal.has_value()) << c.name;
            EXPECT_EQ(refusal->status, c.status) << c.name;
            EXPECT_EQ(refusal->error, c.error) << c.name;
        }
    }
}

TEST(Guard, CookieValues) {
    EXPECT_EQ(cookie_value("a=1; dezav_token=xyz; b=2", "dezav_token"), "xyz");
    EXPECT_EQ(cookie_value("dezav_token=\"q\"", "dezav_token"), "q");
    EXPECT_EQ(cookie_value("xdezav_token=1", "dezav_token"), std::nullopt);
    EXPECT_EQ(cookie_value("", "dezav_token"), std::nullopt);
}

TEST(Guard, SessionRoundTripAndTamper) {
    std::string cookie = sign_session({{"ok", true}, {"n", 1}}, "key");
    EXPECT_EQ(session_data(cookie, "key"), (Json{{"ok", true}, {"n", 1}}));
    std::string tampered = cookie;
    tampered[2] = tampered[2] == 'A' ? 'B' : 'A';
    EXPECT_EQ(session_data(tampered, "key"), Json::object());
    EXPECT_EQ(session_data("garbage", "key"), Json::object());
    EXPECT_EQ(session_data(cookie, ""), Json::object());
}

}  // namespace
}  // namespace qv::web
