#pragma once
// A fake administration server for tests: HTTPS on 127.0.0.1 with the test
// CA's certificate, the four endpoints (under any path prefix), programmable
// answers, every request recorded, and the device authentication headers
// checked as a real server would (unknown device or wrong MAC: 401).

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

enum class Endpoint { Policy, Submit, Current, Ingest };

struct FakeAnswer {
    int status = 200;
    std::string body;
    double delay_seconds = 0.0;   // waited before the answer is sent
    bool cut_mid_answer = false;  // the full length is announced, half is sent, the connection closes
};

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent, not decoded
    std::string path;    // decoded
    std::string body;
    std::multimap<std::string, std::string> headers;
    bool auth_ok = false;
    std::string device_in_path;  // policy requests only (decoded)
};

class FakeAdminServer {
public:
    // HTTPS with the test CA's certificate, or plain HTTP when tls is false.
    explicit FakeAdminServer(bool tls = true);
    ~FakeAdminServer();
    FakeAdminServer(const FakeAdminServer&) = delete;
    FakeAdminServer& operator=(const FakeAdminServer&) = delete;

    std::string base_url() const;  // "https://127.0.0.1:<port>" (or "http://...")
    int port() const { return port_; }

    // The credential the server holds for a device id.
    void register_device(const std::string& device_id, const std::string& credential);

    // The answer of an endpoint from now on / for its next request only.
    void set_answer(Endpoint endpoint, FakeAnswer answer);
    void queue_answer(Endpoint endpoint, FakeAnswer answer);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(Endpoint endpoint) const;
    void clear_requests();

private:
    void handle(const httplib::Request& req, httplib::Response& res);
    FakeAnswer next_answer(Endpoint endpoint);

    std::unique_ptr<httplib::Server> server_;
    bool tls_ = true;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> credentials_;
    std::map<Endpoint, FakeAnswer> answers_;
    std::map<Endpoint, std::deque<FakeAnswer>> queued_;
    std::vector<std::pair<Endpoint, RecordedRequest>> requests_;
};

// The HMAC a correct client sends.
std::string expected_device_auth(const std::string& credential, const std::string& device_id,
                                 const std::string& timestamp);

}  // namespace qv::testing
