#pragma once
// The administration client: authenticated JSON requests to the
// administration server's four endpoints. Stateless: every call checks the
// base URL and the deployment mode, reads the clock, unprotects the device
// credential and opens its own connection.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/admin/device.h"
#include "app/records/profile.h"
#include "base/errors.h"
#include "base/value.h"

namespace qv {
class Clock;
}

namespace qv::app {

// Every failure of a request: a bad base URL, an HTTP error status, a
// transport failure, a time-out or an answer that is not JSON. An HTTP error
// carries its status code.
class AdminClientError : public RuntimeError {
public:
    explicit AdminClientError(const std::string& message, std::exception_ptr cause = nullptr,
                              std::optional<int> http_status = std::nullopt)
        : RuntimeError(message, std::move(cause)), http_status_(http_status) {}
    // The status of an HTTP error answer; nullopt for every other failure.
    std::optional<int> http_status() const { return http_status_; }

private:
    std::optional<int> http_status_;
};

inline constexpr double ADMIN_TIMEOUT_SECONDS = 5.0;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as the transport sends it.
struct HttpRequest {
    std::string method;   // "GET" or "POST"
    std::string scheme;   // "http" or "https" (lower case)
    std::string host;     // name (lower case) or address; IPv6 without brackets
    int port = 0;
    std::string target;   // path from "/", already percent-encoded
    HttpHeaders headers;  // sent in this order
    std::string body;     // POST only
    double timeout = ADMIN_TIMEOUT_SECONDS;  // per connect and per wait for data
};

struct HttpResponse {
    int status = 0;
    std::string body;
};

// A failure below HTTP: name resolution, connection, TLS, time-out, a
// connection closed before the whole answer arrived.
class TransportError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Sends one request and returns its final answer (redirects are not
// followed). Throws TransportError.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual HttpResponse send(const HttpRequest& request) = 0;
};

// The real transport: one new connection per request, HTTPS with server
// certificate and host-name verification against the system's trusted roots.
std::shared_ptr<HttpTransport> make_https_transport();

// The seams of the client: the transport and the clock of the time stamps.
std::shared_ptr<HttpTransport> admin_transport();
Clock& admin_clock();
// Replace them for tests (null restores the real ones).
void set_admin_transport(std::shared_ptr<HttpTransport> transport);
void set_admin_clock(Clock* clock);

// The parts of a normalised base URL.
struct BaseUrl {
    std::string scheme;  // lower case
    std::string host;    // lower case
    int port = 0;
    std::string path;    // prefix without a trailing "/", possibly empty
};

// Strips the text and its trailing "/", checks the pilot-mode HTTPS rule.
// Throws AdminClientError "QUORVALE_ADMIN_URL is empty" or
// "Pilot mode requires HTTPS QUORVALE_ADMIN_URL".
std::string require_admin_url(const std::string& admin_url);

// Splits a normalised base URL. Throws AdminClientError.
BaseUrl parse_base_url(const std::string& url);

// The seven authentication headers of one request.
HttpHeaders auth_headers(const DeviceRecord& device);

// HMAC-SHA256 of device_id + ":" + timestamp under the credential, lower-case hex.
std::string device_auth_mac(const std::string& credential, const std::string& device_id,
                            const std::string& timestamp);

// A path segment with everything but unreserved characters percent-encoded.
std::string percent_encode_segment(const std::string& text);

Json post_json(const std::string& url, const Json& payload, const DeviceRecord& device,
               double timeout = ADMIN_TIMEOUT_SECONDS);
Json get_json(const std::string& url, const DeviceRecord& device, double timeout = ADMIN_TIMEOUT_SECONDS);

Json fetch_policy(const std::string& admin_url, const DeviceRecord& device, double timeout = ADMIN_TIMEOUT_SECONDS);
Json submit_profile(const std::string& admin_url, const DeviceRecord& device, const TraderProfile& profile,
                    double timeout = ADMIN_TIMEOUT_SECONDS);
Json fetch_signed_profile(const std::string& admin_url, const DeviceRecord& device,
                          double timeout = ADMIN_TIMEOUT_SECONDS);
Json upload_audit_batch(const std::string& admin_url, const DeviceRecord& device, const Json& rows,
                        double timeout = ADMIN_TIMEOUT_SECONDS);

namespace admin_detail {
// UTF-8 decoding with every invalid sequence replaced by U+FFFD.
std::string decode_utf8_replace(std::string_view bytes);
}  // namespace admin_detail

}  // namespace qv::app
