#include "app/admin/profile_signature.h"

#include <system_error>

#include "app/records/deploy.h"
#include "app/admin/device.h"
#include "app/records/paths.h"
#include "app/records/policy.h"
#include "app/admin/signing.h"
#include "base/files.h"
#include "base/text.h"

namespace qv::app {

namespace {

bool is_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

std::string admin_url_env() {
    auto value = records_env().get("QUORVALE_ADMIN_URL");
    return value ? strip(*value) : std::string();
}

}  // namespace

std::filesystem::path profile_signature_path(const OptionalPath& path) {
    std::filesystem::path target = path ? *path : profile_path();
    target += ".sig";
    return target;
}

std::optional<std::string> load_profile_signature(const OptionalPath& path) {
    std::filesystem::path target = profile_signature_path(path);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(target, ec)) return std::nullopt;
    std::string bytes = read_bytes(target);
    if (!is_ascii(bytes)) throw ValueError("Profile signature file " + path_text(target) + " holds non-ASCII bytes");
    return strip(bytes);
}

void save_profile_signature(const std::string& signature, const OptionalPath& path) {
    std::string text = strip(signature);
    if (!is_ascii(text)) throw ValueError("Profile signature must be ASCII text");
    atomic_write_text(profile_signature_path(path), text + "\n");
}

void clear_profile_signature(const OptionalPath& path) {
    std::filesystem::path target = profile_signature_path(path);
    std::error_code ec;
    std::filesystem::remove(target, ec);
}

std::string sign_profile_dict(const TraderProfile& profile) { return admin_sign_payload(policy_payload(profile)); }

std::string sign_profile_dict(const Json& profile) { return admin_sign_payload(policy_payload(profile)); }

void verify_signed_profile(const TraderProfile& profile, const std::optional<std::string>& signature) {
    std::string admin_url = admin_url_env();
    bool absent = !signature || signature->empty();
    if (is_dev() && absent && admin_url.empty()) return;
    if (absent) throw AuthorizationError("Profile signature required");
    Json payload = policy_payload(profile);
    if (verify_admin_signature(payload, *signature)) return;
    if (payload.value("decision", Json()) == "level") {
        Json legacy = payload;
        legacy.erase("decision");
        if (verify_admin_signature(legacy, *signature)) return;
    }
    throw AuthorizationError("Profile signature invalid");
}

ProfileSignatureOps profile_signature_ops() {
    ProfileSignatureOps ops;
    ops.verify = [](const TraderProfile& profile, const std::optional<std::string>& signature) {
        verify_signed_profile(profile, signature);
    };
    ops.save = [](const std::string& signature) { save_profile_signature(signature); };
    return ops;
}

}  // namespace qv::app
