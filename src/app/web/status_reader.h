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
#include "base/value.h"

namespace qv::web {

namespace detail {

// What a file looks like from outside, without opening it: present or not,
// its kind, identity, size and time stamps.
struct FileStamp {
    bool exists = false;
    unsigned long long kind = 0, device = 0, inode = 0, size = 0;
    long long modified_ns = 0, changed_ns = 0;
    // The last change lies far enough in the past that another change in
    // the same tick of the file system's clock cannot follow unseen.
    bool settled = true;

    bool operator==(const FileStamp& other) const {
        return exists == other.exists && kind == other.kind && device == other.device && inode == other.inode &&
               size == other.size && modified_ns == other.modified_ns && changed_ns == other.changed_ns;
    }
};

FileStamp stamp_of(const std::filesystem::path& path);

// A value read from files, kept while their stamps (and any other key) stay
// the same. A read that throws keeps nothing.
template <typename T>
class Stamped {
public:
    const T& get(const std::vector<std::filesystem::path>& files, const std::string& key,
                 const std::function<T()>& read) {
        std::vector<FileStamp> stamps;
        stamps.reserve(files.size());
        bool settled = true;
        for (const auto& f : files) {
            stamps.push_back(stamp_of(f));
            settled = settled && stamps.back().settled;
        }
        if (value_ && trusted_ && stamps == stamps_ && key == key_) return *value_;
        value_.reset();
        value_ = read();
        stamps_ = std::move(stamps);
        key_ = key;
        trusted_ = settled;
        return *value_;
    }

private:
    std::optional<T> value_;
    std::vector<FileStamp> stamps_;
    std::string key_;
    bool trusted_ = false;
};

}  // namespace detail

class StatusReader {
public:
    // create_identity: load_identity under the route lock, for the one case
    // where the identity records do not exist yet and must be made.
    explicit StatusReader(std::function<bool()> create_identity) : create_identity_(std::move(create_identity)) {}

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
    std::mutex mutex_;
    detail::Stamped<app::RuntimeStatus> status_;
    detail::Stamped<ProfileView> profile_;
    detail::Stamped<bool> device_disabled_;
    detail::Stamped<Json> audit_upload_;
};

}  // namespace qv::web
