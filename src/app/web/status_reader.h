#pragma once
// GET /api/status without the route lock: the answer is built from what the
// records last read while the files they come from are unchanged, so a poll
// costs a few file stamps, never waits behind a slow route (setup tests,
// clicks, Excel) and still answers exactly what a fresh read would.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/records/runtime_status.h"
#include "base/file_stamp.h"
#include "base/value.h"

namespace qv::web {

class StatusReader {
public:
    // create_identity: load_identity under the route lock, for the one case
    // where the identity records do not exist yet and must be made.
    // clear_ended_watcher (may be empty): given the status as read, rewrites
    // it when it says a watcher runs that has ended, and tells whether it
    // did; asked on every answer, so it must be cheap (a process-id check).
    explicit StatusReader(std::function<bool()> create_identity,
                          std::function<bool(const app::RuntimeStatus&)> clear_ended_watcher = {})
        : create_identity_(std::move(create_identity)), clear_ended_watcher_(std::move(clear_ended_watcher)) {}

    // The answer of GET /api/status. Any thread.
    Json answer();

private:
    struct ProfileView {
        bool authorized = false;
        std::string threshold_op = "<=";
        std::string side = "BID";
    };
    static ProfileView read_profile_view();
    bool read_device_disabled();

    std::function<bool()> create_identity_;
    std::function<bool(const app::RuntimeStatus&)> clear_ended_watcher_;
    std::mutex mutex_;
    Stamped<app::RuntimeStatus> status_;
    Stamped<ProfileView> profile_;
    Stamped<bool> device_disabled_;
    Stamped<Json> audit_upload_;
};

}  // namespace qv::web
