#include "app/admin/client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <httplib.h>

#include <cmath>
#include <mutex>

#include "app/records/deploy.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "base/utf.h"

namespace qv::app {

namespace {

std::mutex g_seam_mutex;
std::shared_ptr<HttpTransport> g_transport;
Clock* g_clock = nullptr;

[[noreturn]] void request_failed(const std::string& what, std::exception_ptr cause = nullptr) {
    throw AdminClientError("Admin request failed: " + what, std::move(cause));
}

bool starts_with_ci(const std::string& text, std::string_view prefix) {
    return ascii_iequals(std::string_view(text).substr(0, prefix.size()), prefix);
}

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool has_control_char(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

void set_timeouts(httplib::ClientImpl& client, double timeout) {
    if (!(timeout > 0)) timeout = ADMIN_TIMEOUT_SECONDS;
    auto sec = static_cast<time_t>(timeout);
    auto usec = static_cast<time_t>(std::llround((timeout - static_cast<double>(sec)) * 1e6));
    client.set_connection_timeout(sec, usec);
    client.set_read_timeout(sec, usec);
    client.set_write_timeout(sec, usec);
}

std::string transport_error_text(httplib::Error error, const HttpRequest& request) {
    std::string where = request.host + ":" + std::to_string(request.port);
    switch (error) {
        case httplib::Error::Connection:
            return "cannot connect to " + where;
        case httplib::Error::ConnectionTimeout:
            return "timed out connecting to " + where;
        case httplib::Error::Read:
            return "no complete answer from " + where + " (connection closed or timed out)";
        case httplib::Error::Write:
            return "cannot send the request to " + where + " (connection closed or timed out)";
        case httplib::Error::SSLConnection:
            return "TLS handshake with " + where + " failed";
        case httplib::Error::SSLServerVerification:
            return "server certificate of " + where + " not trusted";
        case httplib::Error::SSLLoadingCerts:
            return "cannot load the trusted certificates";
        default:
            return httplib::to_string(error);
    }
}

class HttplibTransport : public HttpTransport {
public:
    HttpResponse send(const HttpRequest& request) override {
        std::unique_ptr<httplib::ClientImpl> client;
        httplib::SSLClient* tls = nullptr;
        if (request.scheme == "https") {
            auto ssl = std::make_unique<httplib::SSLClient>(request.host, request.port);
            tls = ssl.get();
            ssl->enable_server_certificate_verification(true);
            client = std::move(ssl);
        } else if (request.scheme == "http") {
            client = std::make_unique<httplib::ClientImpl>(request.host, request.port);
        } else {
            throw TransportError("unsupported URL scheme " + request.scheme);
        }
        set_timeouts(*client, request.timeout);
        client->set_follow_location(false);
        client->set_keep_alive(false);
        // The target is sent as built: the base URL holds no blank or control
        // character and the device id is percent-encoded already.
        client->set_url_encode(false);

        // The POST call sets the content type itself; a GET carries it as an
        // ordinary header.
        bool post = request.method == "POST";
        httplib::Headers headers;
        std::string content_type;
        for (const auto& [name, value] : request.headers) {
            if (post && name == "Content-Type") content_type = value;
            else headers.emplace(name, value);
        }
        httplib::Result result = post ? client->Post(request.target, headers, request.body, content_type)
                                      : client->Get(request.target, headers);
        if (!result) {
            std::string text = transport_error_text(result.error(), request);
            if (tls && result.error() == httplib::Error::SSLServerVerification) {
                long code = tls->get_openssl_verify_result();
                if (code != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(code));
            }
            throw TransportError(text);
        }
        return HttpResponse{result->status, result->body};
    }
};

Json perform(const std::string& method, const std::string& url, const Json* payload, const DeviceRecord& device,
             double timeout) {
    BaseUrl target = parse_base_url(url);
    HttpRequest request;
    request.method = method;
    request.scheme = target.scheme;
    request.host = target.host;
    request.port = target.port;
    request.target = target.path.empty() ? "/" : target.path;
    request.timeout = timeout;
    if (payload) request.body = dump_wire(*payload);
    request.headers = auth_headers(device);
    for (const auto& [name, value] : request.headers)
        if (has_control_char(value)) request_failed("header " + name + " holds a control character");

    HttpResponse response;
    try {
        response = admin_transport()->send(request);
    } catch (const std::exception& e) {
        request_failed(e.what(), std::current_exception());
    }
    if (response.status >= 200 && response.status <= 299) {
        try {
            return parse_json(response.body);
        } catch (const std::exception& e) {
            request_failed(e.what(), std::current_exception());
        }
    }
    throw AdminClientError("Admin HTTP " + std::to_string(response.status) + ": " +
                               admin_detail::decode_utf8_replace(response.body),
                           nullptr, response.status);
}

// The normalised base URL, checked to be usable, before anything else.
std::string checked_base(const std::string& admin_url) {
    std::string base = require_admin_url(admin_url);
    parse_base_url(base);
    return base;
}

}  // namespace

std::shared_ptr<HttpTransport> make_https_transport() { return std::make_shared<HttplibTransport>(); }

std::shared_ptr<HttpTransport> admin_transport() {
    std::lock_guard<std::mutex> lock(g_seam_mutex);
    if (!g_transport) g_transport = make_https_transport();
    return g_transport;
}

Clock& admin_clock() {
    std::lock_guard<std::mutex> lock(g_seam_mutex);
    return g_clock ? *g_clock : system_clock();
}

void set_admin_transport(std::shared_ptr<HttpTransport> transport) {
    std::lock_guard<std::mutex> lock(g_seam_mutex);
    g_transport = std::move(transport);
}

void set_admin_clock(Clock* clock) {
    std::lock_guard<std::mutex> lock(g_seam_mutex);
    g_clock = clock;
}

std::string require_admin_url(const std::string& admin_url) {
    std::string url = strip(admin_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (url.empty()) throw AdminClientError("QUORVALE_ADMIN_URL is empty");
    if (is_pilot() && !starts_with_ci(url, "https://"))
        throw AdminClientError("Pilot mode requires HTTPS QUORVALE_ADMIN_URL");
    return url;
}

BaseUrl parse_base_url(const std::string& url) {
    std::size_t sep = url.find("://");
    if (sep == std::string::npos) request_failed("QUORVALE_ADMIN_URL has no scheme");
    BaseUrl out;
    out.scheme = ascii_lower(url.substr(0, sep));
    if (out.scheme != "http" && out.scheme != "https") request_failed("unsupported URL scheme " + out.scheme);
    std::string rest = url.substr(sep + 3);
    for (unsigned char c : rest)
        if (c <= 0x20 || c >= 0x7F) request_failed("QUORVALE_ADMIN_URL holds a character a URL cannot carry");
    if (rest.find_first_of("?#") != std::string::npos)
        request_failed("QUORVALE_ADMIN_URL must not hold a query or fragment");
    std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    out.path = slash == std::string::npos ? std::string() : rest.substr(slash);
    if (authority.find('@') != std::string::npos)
        request_failed("QUORVALE_ADMIN_URL must not hold user information");
    std::string port_text;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos) request_failed("QUORVALE_ADMIN_URL has a bad host");
        out.host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') request_failed("QUORVALE_ADMIN_URL has a bad host");
            port_text = after.substr(1);
        }
    } else {
        std::size_t colon = authority.rfind(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos) port_text = authority.substr(colon + 1);
    }
    if (out.host.empty()) request_failed("QUORVALE_ADMIN_URL has no host");
    // Host names are case-insensitive; the TLS name check compares them as written.
    out.host = ascii_lower(out.host);
    out.port = out.scheme == "https" ? 443 : 80;
    if (!port_text.empty()) {
        if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
            request_failed("QUORVALE_ADMIN_URL has a bad port");
        int port = std::stoi(port_text);
        if (port < 1 || port > 65535) request_failed("QUORVALE_ADMIN_URL has a bad port");
        out.port = port;
    }
    return out;
}

std::string device_auth_mac(const std::string& credential, const std::string& device_id,
                            const std::string& timestamp) {
    std::string message = device_id + ":" + timestamp;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), credential.data(), static_cast<int>(credential.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len))
        throw RuntimeError("HMAC-SHA256 failed");
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

HttpHeaders auth_headers(const DeviceRecord& device) {
    double now = admin_clock().wall();
    std::string timestamp = std::to_string(static_cast<long long>(std::trunc(now)));
    std::string credential = get_device_credential_bytes(device);
    std::string mac = device_auth_mac(credential, device.device_id, timestamp);
    OPENSSL_cleanse(credential.data(), credential.size());
    return {
        {"Content-Type", "application/json"},
        {"User-Agent", std::string("Quorvale/") + ENGINE_VERSION},
        {"X-Device-Id", device.device_id},
        {"X-Device-Timestamp", timestamp},
        {"X-Device-Auth", mac},
        {"X-Credential-Protection", device.credential_protection},
        {"X-Engine-Version", ENGINE_VERSION},
    };
}

std::string percent_encode_segment(const std::string& text) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
        }
    }
    return out;
}

Json post_json(const std::string& url, const Json& payload, const DeviceRecord& device, double timeout) {
    return perform("POST", url, &payload, device, timeout);
}

Json get_json(const std::string& url, const DeviceRecord& device, double timeout) {
    return perform("GET", url, nullptr, device, timeout);
}

Json fetch_policy(const std::string& admin_url, const DeviceRecord& device, double timeout) {
    std::string base = checked_base(admin_url);
    return get_json(base + "/api/devices/" + percent_encode_segment(device.device_id) + "/policy", device, timeout);
}

Json submit_profile(const std::string& admin_url, const DeviceRecord& device, const TraderProfile& profile,
                    double timeout) {
    std::string base = checked_base(admin_url);
    Json payload = Json::object();
    payload["profile"] = profile.to_dict();
    return post_json(base + "/api/profile/submit", payload, device, timeout);
}

Json fetch_signed_profile(const std::string& admin_url, const DeviceRecord& device, double timeout) {
    std::string base = checked_base(admin_url);
    return get_json(base + "/api/profile/current", device, timeout);
}

Json upload_audit_batch(const std::string& admin_url, const DeviceRecord& device, const Json& rows,
                        double timeout) {
    std::string base = checked_base(admin_url);
    Json payload = Json::object();
    payload["events"] = rows;
    return post_json(base + "/api/audit/ingest", payload, device, timeout);
}

namespace admin_detail {

std::string decode_utf8_replace(std::string_view bytes) {
    static const std::string REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0, n = bytes.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t need;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            unsigned char first_lo = k == 0 ? lo : 0x80, first_hi = k == 0 ? hi : 0xBF;
            if (j >= n || byte(j) < first_lo || byte(j) > first_hi) {
                ok = false;
                break;
            }
        }
        if (ok) out.append(bytes.substr(i, need + 1));
        else out += REPLACEMENT;
        i = j;
    }
    return out;
}

}  // namespace admin_detail

}  // namespace qv::app
