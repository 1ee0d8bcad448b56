#include "app/admin/support/fake_admin_server.h"

#include <openssl/hmac.h>

#include <chrono>
#include <stdexcept>

#include "app/admin/support/test_ca.h"

namespace qv::testing {

namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string hex(const unsigned char* data, unsigned len) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xF]);
    }
    return out;
}

}  // namespace

std::string expected_device_auth(const std::string& credential, const std::string& device_id,
                                 const std::string& timestamp) {
    std::string message = device_id + ":" + timestamp;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_sha256(), credential.data(), static_cast<int>(credential.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len);
    return hex(digest, len);
}

FakeAdminServer::FakeAdminServer(bool tls) : tls_(tls) {
    if (tls)
        server_ = std::make_unique<httplib::SSLServer>(shared_test_ca().server_cert(), shared_test_ca().server_key());
    else
        server_ = std::make_unique<httplib::Server>();
    if (!server_->is_valid()) throw std::runtime_error("fake admin server: set-up failed");
    answers_[Endpoint::Policy] = FakeAnswer{200, R"({"enabled": true})"};
    answers_[Endpoint::Submit] = FakeAnswer{200, R"({"status": "pending"})"};
    answers_[Endpoint::Current] = FakeAnswer{404, R"({"detail": "signed profile required"})"};
    answers_[Endpoint::Ingest] = FakeAnswer{200, R"({"accepted": 0, "duplicates": 0})"};
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->set_read_timeout(5, 0);
    server_->set_write_timeout(5, 0);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake admin server: cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
}

FakeAdminServer::~FakeAdminServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeAdminServer::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeAdminServer::register_device(const std::string& device_id, const std::string& credential) {
    std::lock_guard<std::mutex> lock(mutex_);
    credentials_[device_id] = credential;
}

void FakeAdminServer::set_answer(Endpoint endpoint, FakeAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[endpoint] = std::move(answer);
}

void FakeAdminServer::queue_answer(Endpoint endpoint, FakeAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_[endpoint].push_back(std::move(answer));
}

std::vector<RecordedRequest> FakeAdminServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& [endpoint, request] : requests_) out.push_back(request);
    return out;
}

std::vector<RecordedRequest> FakeAdminServer::requests(Endpoint which) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& [endpoint, request] : requests_)
        if (endpoint == which) out.push_back(request);
    return out;
}

void FakeAdminServer::clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

FakeAnswer FakeAdminServer::next_answer(Endpoint endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& queue = queued_[endpoint];
    if (!queue.empty()) {
        FakeAnswer answer = queue.front();
        queue.pop_front();
        return answer;
    }
    return answers_[endpoint];
}

void FakeAdminServer::handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record;
    record.method = req.method;
    record.target = req.target;
    record.path = req.path;
    record.body = req.body;
    for (const auto& [name, value] : req.headers) record.headers.emplace(name, value);

    Endpoint endpoint;
    const std::string& path = req.path;
    bool known = true;
    if (req.method == "GET" && ends_with(path, "/policy") && path.find("/api/devices/") != std::string::npos) {
        endpoint = Endpoint::Policy;
        std::size_t start = path.rfind("/api/devices/") + std::string("/api/devices/").size();
        record.device_in_path = path.substr(start, path.size() - start - std::string("/policy").size());
    } else if (req.method == "GET" && ends_with(path, "/api/profile/current")) {
        endpoint = Endpoint::Current;
    } else if (req.method == "POST" && ends_with(path, "/api/profile/submit")) {
        endpoint = Endpoint::Submit;
    } else if (req.method == "POST" && ends_with(path, "/api/audit/ingest")) {
        endpoint = Endpoint::Ingest;
    } else {
        known = false;
        endpoint = Endpoint::Policy;
    }

    std::string device = req.get_header_value("X-Device-Id");
    std::string timestamp = req.get_header_value("X-Device-Timestamp");
    std::string mac = req.get_header_value("X-Device-Auth");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = credentials_.find(device);
        record.auth_ok = it != credentials_.end() && !timestamp.empty() &&
                         mac == expected_device_auth(it->second, device, timestamp);
        if (endpoint == Endpoint::Policy && known && record.device_in_path != device) record.auth_ok = false;
        requests_.emplace_back(endpoint, record);
    }
    if (!known) {
        res.status = 404;
        res.set_content(R"({"detail": "no such endpoint"})", "application/json");
        return;
    }
    if (!record.auth_ok) {
        res.status = 401;
        res.set_content(R"({"detail": "device authentication failed"})", "application/json");
        return;
    }
    FakeAnswer answer = next_answer(endpoint);
    if (answer.delay_seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(answer.delay_seconds));
    res.status = answer.status;
    if (answer.cut_mid_answer) {
        auto body = std::make_shared<std::string>(answer.body);
        res.set_content_provider(body->size(), "application/json",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0) sink.write(body->data(), body->size() / 2);
                                     return false;
                                 });
        return;
    }
    res.set_content(answer.body, "application/json");
}

}  // namespace qv::testing
