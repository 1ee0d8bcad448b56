#pragma once
// The answers by which the administration server says that it holds no
// signed profile for the device, and failures that merely look like one: the
// one table that the policy poller's pull and the console's apply route are
// both checked against.

#include <string>
#include <vector>

#include "app/admin/client.h"

namespace qv::testing {

struct MissingProfileCase {
    int status;        // 0: no answer, the transport fails with the text
    std::string text;  // the answer's body, or the transport's failure
    bool revokes;      // the stored signature is withdrawn
};

inline const std::vector<MissingProfileCase>& missing_profile_cases() {
    static const std::vector<MissingProfileCase> cases = {
        {0, "connect to admin-404.example:443 failed", false},
        {0, "admin.example: host not found", false},
        {0, "read timed out; signed profile required", false},
        {404, "{}", true},
        {404, "{\"detail\": \"none\"}", true},
        {500, "Signed profile required", true},
        {400, "NOT FOUND", true},
        {403, "{\"detail\": \"device not found\"}", true},
        {500, "internal error", false},
        {503, "maintenance", false},
        {401, "bad auth", false},
    };
    return cases;
}

// Gives every request the case's answer, or fails below HTTP with its text.
class CaseTransport : public app::HttpTransport {
public:
    explicit CaseTransport(MissingProfileCase c) : case_(std::move(c)) {}
    app::HttpResponse send(const app::HttpRequest&) override {
        if (case_.status == 0) throw app::TransportError(case_.text);
        return {case_.status, case_.text};
    }

private:
    MissingProfileCase case_;
};

}  // namespace qv::testing
