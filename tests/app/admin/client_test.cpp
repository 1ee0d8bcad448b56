// The administration client against the fake HTTPS server: base URL rules,
// authentication headers, wire bodies and every kind of failure.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "app/admin/client.h"
#include "app/admin/device.h"
#include "app/records/profile.h"
#include "app/admin/support/admin_fixture.h"
#include "app/admin/support/fake_admin_server.h"
#include "app/admin/support/test_ca.h"
#include "base/json.h"

namespace qv::app {
namespace {

using qv::testing::AdminServerTest;
using qv::testing::Endpoint;
using qv::testing::FakeAdminServer;
using qv::testing::FakeAnswer;

class AdminClientTest : public AdminServerTest {
protected:
    // The message of the AdminClientError that f raises ("" when none).
    template <class F>
    std::string client_error(F f) {
        try {
            f();
        } catch (const AdminClientError& e) {
            last_status_ = e.http_status();
            return e.what();
        }
        return "";
    }

    std::optional<int> last_status_;
};

TEST(AdminUrl, Normalisation) {
    EXPECT_EQ(require_admin_url("  https://admin.example/  "), "https://admin.example");
    EXPECT_EQ(require_admin_url("https://admin.example/base///"), "https://admin.example/base");
    EXPECT_EQ(require_admin_url("HTTPS://Admin.Example"), "HTTPS://Admin.Example");
    struct Bad {
        const char* url;
        const char* message;
    };
    for (const Bad& b : {Bad{"", "QUORVALE_ADMIN_URL is empty"}, Bad{"  \t ", "QUORVALE_ADMIN_URL is empty"},
                         Bad{"///", "QUORVALE_ADMIN_URL is empty"},
                         Bad{"http://admin.example", "Pilot mode requires HTTPS QUORVALE_ADMIN_URL"},
                         Bad{"admin.example", "Pilot mode requires HTTPS QUORVALE_ADMIN_URL"}}) {
        try {
            require_admin_url(b.url);
            ADD_FAILURE() << b.url;
        } catch (const AdminClientError& e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
    BaseUrl parsed = parse_base_url("HTTPS://Host.Example:8443/admin");
    EXPECT_EQ(parsed.scheme, "https");
    EXPECT_EQ(parsed.host, "host.example");
    EXPECT_EQ(parsed.port, 8443);
    EXPECT_EQ(parsed.path, "/admin");
    EXPECT_EQ(parse_base_url("https://[::1]").port, 443);
    for (const char* bad : {"https://", "https://h:0", "https://h:99999", "https://u:p@h", "https://h/a b",
                            "https://h/?q=1", "ftp://h"})
        EXPECT_THROW(parse_base_url(bad), AdminClientError) << bad;
}

TEST(AdminAuth, MacVector) {
    std::string credential;
    for (int i = 32; i < 64; ++i) credential.push_back(static_cast<char>(i));
    EXPECT_EQ(device_auth_mac(credential, "0f8fad5b-d9cb-469f-a165-70867728950e", "1700000000"),
              "39dc26755724624e6f83dea30663c30771ad92c1dc1968f6641bb5a5d98aa7d5");
}

TEST_F(AdminClientTest, RequestsCarryTheDeviceAuthentication) {
    clock_.set_wall(1700000123.9);
    Json policy = fetch_policy(server_->base_url(), device_);
    EXPECT_EQ(policy, Json({{"enabled", true}}));
    EXPECT_EQ(client_error([&] { fetch_signed_profile(server_->base_url() + "/", device_); }).substr(0, 15),
              "Admin HTTP 404:");
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_TRUE(r.auth_ok) << r.path;
        auto header = [&](const char* name) {
            auto it = r.headers.find(name);
            return it == r.headers.end() ? std::string("<none>") : it->second;
        };
        EXPECT_EQ(header("X-Device-Timestamp"), "1700000123");
        EXPECT_EQ(header("X-Device-Id"), device_.device_id);
        EXPECT_EQ(header("X-Device-Auth"),
                  device_auth_mac(get_device_credential_bytes(device_), device_.device_id, "1700000123"));
        EXPECT_EQ(header("X-Credential-Protection"), "dpapi");
        EXPECT_EQ(header("X-Engine-Version"), "0.7.0");
        EXPECT_EQ(header("User-Agent"), "Quorvale/0.7.0");
        EXPECT_EQ(header("Content-Type"), "application/json");
        EXPECT_EQ(r.headers.count("Content-Type"), 1u);
    }
    EXPECT_EQ(requests[0].target, "/api/devices/" + device_.device_id + "/policy");
    EXPECT_EQ(requests[1].target, "/api/profile/current");
    // Same second, same MAC.
    fetch_policy(server_->base_url(), device_);
    EXPECT_EQ(server_->requests()[2].headers.find("X-Device-Auth")->second,
              requests[0].headers.find("X-Device-Auth")->second);
}

TEST_F(AdminClientTest, PathPrefixAndUpperCaseScheme) {
    std::string base = server_->base_url();
    std::string upper = "HTTPS" + base.substr(5) + "/admin/v1/ ";
    server_->set_answer(Endpoint::Current, FakeAnswer{200, R"({"profile": {}, "signature": "s"})"});
    EXPECT_EQ(fetch_signed_profile("  " + upper, device_)["signature"], "s");
    EXPECT_EQ(server_->requests().back().target, "/admin/v1/api/profile/current");
    // The prefix goes out as written.
    fetch_signed_profile(base + "/v1;a+b,c", device_);
    EXPECT_EQ(server_->requests().back().target, "/v1;a+b,c/api/profile/current");
    // Host names are case-insensitive: the certificate's "localhost" matches.
    fetch_signed_profile("HTTPS://LocalHost:" + std::to_string(server_->port()), device_);
    EXPECT_EQ(server_->requests().size(), 3u);
}

TEST_F(AdminClientTest, DeviceIdIsEncodedInThePathAndRefusedWithControlCharacters) {
    DeviceRecord odd = device_;
    odd.device_id = "dev/1 x";
    server_->register_device(odd.device_id, get_device_credential_bytes(odd));
    fetch_policy(server_->base_url(), odd);
    auto r = server_->requests().back();
    EXPECT_EQ(r.target, "/api/devices/dev%2F1%20x/policy");
    EXPECT_TRUE(r.auth_ok);

    odd.device_id = "dev\r\nX-Injected: 1";
    std::string message = client_error([&] { fetch_policy(server_->base_url(), odd); });
    EXPECT_EQ(message, "Admin request failed: header X-Device-Id holds a control character");
    EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(AdminClientTest, WireBodies) {
    server_->set_answer(Endpoint::Submit, FakeAnswer{200, R"({"signature": "sig", "profile": {"mode": 2}})"});
    Json answer = submit_profile(server_->base_url(), device_, TraderProfile{});
    EXPECT_EQ(answer["signature"], "sig");
    const auto submitted = server_->requests().back();
    const auto& headers = submitted.headers;
    EXPECT_EQ(headers.count("Content-Type"), 1u);
    EXPECT_EQ(headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(headers.count("User-Agent"), 1u);
    EXPECT_TRUE(submitted.auth_ok);
    EXPECT_EQ(submitted.body,
              R"({"profile": {"profile_name": "guest", "profile_version": 1, "profile_schema_version": 3, )"
              R"("trader_id": "", "instrument": "26-5", "looking_for": "BID", "required_qty": null, )"
              R"("level_lo": "00", "level_hi": "00", "level_range": false, "level_op": "", "threshold": 0.0, )"
              R"("threshold_op": ">=", "excel_workbook": "", "excel_sheet": "", "yield_input_cell": "A1", )"
              R"("pnl_cell": "B1", "yield_prefix": 3.0, "yield_prefix_cell": "", "mode": 2, "decision": "level", )"
              R"("dezav_chat_title": "[\ucc44\uad8c] Harnvik", "send_chat_title": "[\ucc44\uad8c] Harnvik", )"
              R"("sent_after": "one-shot", "message_template": "{instrument} {confirm_token} \u314e\u3148"}})");

    server_->set_answer(Endpoint::Ingest, FakeAnswer{200, R"({"accepted": 2, "duplicates": 1})"});
    Json rows = Json::array({Json{{"event_id", "a"}, {"event", "STATUS"}}, Json{{"event_id", "b"}}});
    EXPECT_EQ(upload_audit_batch(server_->base_url(), device_, rows)["accepted"], 2);
    EXPECT_EQ(server_->requests().back().body,
              R"({"events": [{"event_id": "a", "event": "STATUS"}, {"event_id": "b"}]})");
}

TEST_F(AdminClientTest, HttpErrorsCarryStatusAndWholeBody) {
    struct Case {
        FakeAnswer answer;
        std::string message;
    };
    for (const Case& c : {Case{{404, "signed profile required"}, "Admin HTTP 404: signed profile required"},
                          Case{{500, " <html>boom</html>\n"}, "Admin HTTP 500:  <html>boom</html>\n"},
                          Case{{403, "bad \xff\xfe bytes"}, "Admin HTTP 403: bad \xef\xbf\xbd\xef\xbf\xbd bytes"},
                          Case{{302, ""}, "Admin HTTP 302: "}}) {
        server_->queue_answer(Endpoint::Current, c.answer);
        EXPECT_EQ(client_error([&] { fetch_signed_profile(server_->base_url(), device_); }), c.message);
        EXPECT_EQ(last_status_, c.answer.status);
    }
}

TEST_F(AdminClientTest, AnswerBodies) {
    // Valid JSON that is not an object comes back unchanged.
    server_->queue_answer(Endpoint::Policy, FakeAnswer{200, "[1, 2]"});
    EXPECT_EQ(fetch_policy(server_->base_url(), device_), Json::array({1, 2}));
    for (const char* body : {"", "{\"enabled\": tru", "\xef\xbb\xbf{}", "{\"a\": \"\xff\"}"}) {
        server_->queue_answer(Endpoint::Policy, FakeAnswer{200, body});
        std::string message = client_error([&] { fetch_policy(server_->base_url(), device_); });
        EXPECT_EQ(message.rfind("Admin request failed: ", 0), 0u) << message;
        EXPECT_EQ(last_status_, std::nullopt);
    }
}

TEST_F(AdminClientTest, TransportFailuresAreClientErrors) {
    // A connection closed mid-answer.
    server_->queue_answer(Endpoint::Policy, FakeAnswer{200, R"({"enabled": false, "padding": "xxxxxxxxxxxxxxxx"})",
                                                       0.0, true});
    std::string cut = client_error([&] { fetch_policy(server_->base_url(), device_); });
    EXPECT_EQ(cut.rfind("Admin request failed: ", 0), 0u) << cut;

    // A slow answer beyond the time-out.
    server_->queue_answer(Endpoint::Policy, FakeAnswer{200, "{}", 1.0});
    std::string slow = client_error([&] { fetch_policy(server_->base_url(), device_, 0.2); });
    EXPECT_EQ(slow.rfind("Admin request failed: ", 0), 0u) << slow;

    // Nobody listening.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int closed_port = ntohs(addr.sin_port);
    ::close(fd);
    std::string refused =
        client_error([&] { fetch_policy("https://127.0.0.1:" + std::to_string(closed_port), device_); });
    EXPECT_EQ(refused.rfind("Admin request failed: ", 0), 0u) << refused;
}

TEST_F(AdminClientTest, ServerCertificateIsVerified) {
    // Trust another CA only: the fake server's certificate is refused.
    std::string trusted = std::getenv("SSL_CERT_FILE");
    qv::testing::TestCa stranger(tmp("stranger") / "ca.pem");
    setenv("SSL_CERT_FILE", stranger.ca_file().c_str(), 1);
    std::string message = client_error([&] { fetch_policy(server_->base_url(), device_); });
    setenv("SSL_CERT_FILE", trusted.c_str(), 1);
    EXPECT_EQ(message.rfind("Admin request failed: ", 0), 0u) << message;
    EXPECT_TRUE(server_->requests().empty());
    // The certificate names localhost too.
    fetch_policy("https://localhost:" + std::to_string(server_->port()), device_);
    EXPECT_EQ(server_->requests().size(), 1u);
    // "127.1" reaches the same address under a name the certificate does not carry.
    message = client_error([&] { fetch_policy("https://127.1:" + std::to_string(server_->port()), device_); });
    EXPECT_EQ(message.rfind("Admin request failed: ", 0), 0u) << message;
    EXPECT_NE(message.find("certificate"), std::string::npos) << message;
    EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(AdminClientTest, NothingIsSentWithoutUsableUrlOrCredential) {
    EXPECT_EQ(client_error([&] { fetch_policy("http://127.0.0.1:" + std::to_string(server_->port()), device_); }),
              "Pilot mode requires HTTPS QUORVALE_ADMIN_URL");
    DeviceRecord bare = device_;
    bare.credential_blob.clear();
    try {
        fetch_policy(server_->base_url(), bare);
        FAIL();
    } catch (const AuthorizationError& e) {
        EXPECT_STREQ(e.what(), "Device credential missing");
    }
    EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace qv::app
