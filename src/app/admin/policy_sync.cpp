#include "app/admin/policy_sync.h"

#include <iostream>
#include <mutex>

#include "app/records/deploy.h"
#include "app/admin/profile_signature.h"
#include "base/format.h"
#include "base/text.h"

namespace qv::app {

namespace {

std::mutex g_log_mutex;
LinkLogSink g_log_sink;

std::mutex g_state_mutex;
Json g_last_profile_sync = Json::object();
std::string g_recommended_engine_version;

void default_sink(LinkLogLevel level, const std::string& message) {
    if (level == LinkLogLevel::Info) return;
    std::cerr << message << std::endl;
}

}  // namespace

void set_link_log_sink(LinkLogSink sink) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_sink = std::move(sink);
}

void link_log(LinkLogLevel level, std::string_view fmt, const std::vector<Json>& args) noexcept {
    try {
        // Without values the text is taken as it is, "%" included.
        std::string message(fmt);
        if (!args.empty()) {
            try {
                message = percent_format(fmt, args);
            } catch (const std::exception&) {
                message = std::string(fmt);
            }
        }
        LinkLogSink sink;
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            sink = g_log_sink;
        }
        if (sink) sink(level, message);
        else default_sink(level, message);
    } catch (...) {
        // A log line never takes its caller down.
    }
}

Json get_last_profile_sync() {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    return g_last_profile_sync;
}

std::string get_recommended_engine_version() {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    return g_recommended_engine_version;
}

void set_last_profile_sync(Json result) {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    g_last_profile_sync = std::move(result);
}

void reset_policy_state() {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    g_last_profile_sync = Json::object();
    g_recommended_engine_version.clear();
}

void note_recommended_engine(const Json& policy) {
    if (!policy.is_object()) throw ValueError("Policy answer is not a JSON object");
    auto it = policy.find("recommended_engine_version");
    if (it == policy.end() || !truthy(*it)) return;
    std::string version = it->is_string() ? it->get<std::string>() : to_text(*it);
    std::lock_guard<std::mutex> lock(g_state_mutex);
    g_recommended_engine_version = version;
}

bool admin_missing_signed_profile(const AdminClientError& error) {
    const std::optional<int> status = error.http_status();
    if (!status) return false;
    if (*status == 404) return true;
    const std::string text = lower(error.what());
    return text.find("not found") != std::string::npos || text.find("signed profile required") != std::string::npos;
}

void clear_local_auth() { clear_profile_signature(); }

std::pair<DeviceRecord, std::optional<bool>> apply_enabled_from_policy(DeviceRecord device, const Json& policy) {
    if (!policy.is_object()) throw ValueError("Policy answer is not a JSON object");
    std::optional<bool> enabled;
    // Only the JSON booleans count, in both keys.
    auto en = policy.find("enabled");
    if (en != policy.end() && en->is_boolean()) enabled = en->get<bool>();
    auto dis = policy.find("disabled");
    if (dis != policy.end() && dis->is_boolean() && dis->get<bool>()) enabled = false;
    if (!enabled) return {device, std::nullopt};
    if (!*enabled) {
        if (!device.disabled) {
            device.disabled = true;
            save_device(device);
        }
        return {device, false};
    }
    if (device.disabled) {
        device.disabled = false;
        save_device(device);
        return {load_identity().second, true};
    }
    return {device, true};
}

std::string admin_url_setting() {
    auto value = records_env().get("QUORVALE_ADMIN_URL");
    return value ? strip(*value) : std::string();
}

std::optional<bool> sync_device_enabled_from_admin() {
    std::string url = admin_url_setting();
    if (url.empty()) return std::nullopt;
    try {
        DeviceRecord device = load_identity().second;
        Json policy = fetch_policy(url, device);
        note_recommended_engine(policy);
        return apply_enabled_from_policy(device, policy).second;
    } catch (const AdminClientError& e) {
        link_log(LinkLogLevel::Info, "policy enabled sync failed: %s", {e.what()});
        return std::nullopt;
    }
}

}  // namespace qv::app
