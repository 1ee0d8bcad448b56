#include "app/records/profile_store.h"

#include <limits>
#include <mutex>

#include "app/records/paths.h"
#include "base/files.h"
#include "base/json.h"

namespace qv::app {

namespace fs = std::filesystem;

namespace {

fs::path target_or_default(const std::optional<fs::path>& path) { return path ? *path : profile_path(); }


}  // namespace

TraderProfile load_profile(const std::optional<fs::path>& path) {
    fs::path target = target_or_default(path);
    std::error_code ec;
    if (!fs::is_regular_file(target, ec)) throw ProfileError("Profile not found: " + path_text(target));
    Json data = parse_json(read_text(target));
    if (!data.is_object()) throw ProfileError("Profile must be a JSON object");
    TraderProfile profile = TraderProfile::from_dict(data);
    profile.validate_policy();
    return profile;
}

TraderProfile save_profile(TraderProfile& profile, const std::optional<fs::path>& path) {
    profile.profile_schema_version = PROFILE_SCHEMA_VERSION;
    profile.validate();
    fs::path target = target_or_default(path);
    TraderProfile copy = profile;
    const long long version = to_int(profile.profile_version);
    if (version == std::numeric_limits<long long>::max()) {
        throw ProfileError("profile_version " + std::to_string(version) + " cannot be increased");
    }
    copy.profile_version = version + 1;
    copy.profile_schema_version = PROFILE_SCHEMA_VERSION;
    copy.validate();
    atomic_write_json(target, copy.to_dict());
    return copy;
}

void save_profile_raw(TraderProfile& profile, const std::optional<fs::path>& path) {
    profile.profile_schema_version = PROFILE_SCHEMA_VERSION;
    profile.validate_policy();
    atomic_write_json(target_or_default(path), profile.to_dict());
}

TraderProfile apply_runtime_section(const TraderProfile& existing, const Json& data, const std::string& section) {
    const std::vector<std::string>* keys = runtime_section(section);
    if (!keys) throw ProfileError("Unknown runtime section: " + section);
    Json merged = existing.to_dict();
    if (data.is_object()) {
        for (const std::string& key : *keys) {
            auto it = data.find(key);
            if (it != data.end()) merged[key] = *it;
        }
    }
    TraderProfile profile = TraderProfile::from_dict(merged);
    profile.profile_schema_version = PROFILE_SCHEMA_VERSION;
    long long mode = to_int(existing.mode);
    if (mode == 3) profile.dezav_chat_title = VELDRAMOSS_CHAT_TITLE;
    if (mode != 1) profile.send_chat_title = NOTEPAD_CHAT_TITLE;
    profile.validate_policy();
    profile.validate_runtime_section(section);
    if (section == "calc") profile.require_cell_addrs();
    return profile;
}

void apply_signed_profile(TraderProfile& profile, const std::string& signature, const ProfileSignatureOps& ops) {
    if (!ops.verify || !ops.save) throw RuntimeError("Profile signature check is not available");
    // The pair is verified exactly as it will be stored: the stored record
    // carries the current schema version, and a signature that does not cover
    // it would never verify again once written.
    profile.profile_schema_version = PROFILE_SCHEMA_VERSION;
    profile.validate_policy();
    ops.verify(profile, signature);
    save_profile_raw(profile);
    ops.save(signature);
}

}  // namespace qv::app
