// The administration client on arbitrary base URLs and server answers: the
// URL checks and the answer decoding raise only AdminClientError, and an
// answer is returned only for a 2xx status with a JSON body.

#include <cstdlib>

#include "app/admin/client.h"
#include "app/admin/credential.h"
#include "app/admin/device.h"
#include "base/json.h"
#include "fuzz_input.h"

using namespace qv;
using namespace qv::app;

namespace {

// Protection that keeps the secret as it is: the fuzzer needs no key file.
class PlainProtection : public UserDataProtection {
public:
    std::string protect(std::string_view data, std::string_view) override { return std::string(data); }
    std::string unprotect(std::string_view blob) override { return std::string(blob); }
};

// Answers every request with the status and body of the current input.
class ScriptedTransport : public HttpTransport {
public:
    HttpResponse send(const HttpRequest& request) override {
        if (request.host.empty() || request.target.empty() || request.target[0] != '/') std::abort();
        if (fail) throw TransportError("connection refused");
        return answer;
    }
    HttpResponse answer;
    bool fail = false;
};

struct Setup {
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    DeviceRecord device;
    Setup() {
        set_user_data_protection(std::make_shared<PlainProtection>());
        set_admin_transport(transport);
        auto [blob, method] = protect_secret("device-secret");
        device.machine_id = device.device_id = "dev-1";
        device.credential_blob = blob;
        device.credential_protection = method;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16384) return 0;
    static Setup setup;
    auto parts = fuzz::split_parts(data, size, 3);
    const std::string& url = parts[0];
    try {
        const std::string base = require_admin_url(url);
        const BaseUrl parsed = parse_base_url(base);
        if (parsed.port <= 0 || parsed.port > 65535) std::abort();
        if (parsed.scheme != "https" && parsed.scheme != "http") std::abort();
    } catch (const AdminClientError&) {
    }
    admin_detail::decode_utf8_replace(parts[2]);

    const int status = parts[1].empty() ? 200 : 100 + static_cast<unsigned char>(parts[1][0]) * 2;
    setup.transport->answer = HttpResponse{status, parts[2]};
    setup.transport->fail = !parts[1].empty() && parts[1][0] == 'x';
    try {
        Json answer = fetch_signed_profile("https://admin.example:8443/base", setup.device);
        if (status < 200 || status > 299) std::abort();
        (void)answer;
    } catch (const AdminClientError&) {
    }
    try {
        upload_audit_batch(url.empty() ? std::string("https://a") : url, setup.device, Json::array({Json{{"k", parts[2]}}}));
    } catch (const AdminClientError&) {
    } catch (const ValueError&) {
        // the rows hold text that is not UTF-8: the wire writer refuses it
    }
    return 0;
}
