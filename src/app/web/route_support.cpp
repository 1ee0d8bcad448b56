// The helpers and profile guards that several route groups share.

#include "app/web/route_support.h"

#include "app/admin/device.h"
#include "app/admin/profile_signature.h"
#include "app/records/audit.h"
#include "app/records/deploy.h"
#include "app/records/kpi.h"
#include "app/records/policy.h"
#include "app/records/profile_store.h"
#include "app/records/runtime_status.h"
#include "app/web/console_state.h"
#include "base/json.h"
#include "base/text.h"

// Last: on Windows it brings in the system headers, whose macros would
// clash with names declared above.
#include <httplib.h>

namespace qv::web {

namespace {

std::string json_text(const Json& value) { return dump_compact(value); }

}  // namespace

namespace detail {

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(json_text(body), "application/json");
}

[[noreturn]] void refuse(const std::string& message) { throw RouteRefusal(message); }

std::string text_of(const Json& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    return to_text(value);
}

std::string member_text(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) return "";
    return text_of(object[key]);
}

Json read_body_object(const httplib::Request& req) {
    Json body = parse_json(req.body);  // not JSON at all: 500
    if (!body.is_object()) refuse("Profile required");
    return body;
}

SavedProfile load_saved_profile() {
    try {
        return {app::load_profile(), ""};
    } catch (const app::ProfileError& e) {
        return {std::nullopt, ""};
    } catch (const ValueError& e) {
        return {std::nullopt, std::string("profile.json cannot be read: ") + e.what()};
    }
}

bool has_coords(const Json& data) { return data.contains("send_input_x") || data.contains("send_input_y"); }

void apply_coords(app::MachineCalibration& machine, const Json& data) {
    try {
        if (data.contains("send_input_x")) machine.send_input_x = to_float(data["send_input_x"]);
        if (data.contains("send_input_y")) machine.send_input_y = to_float(data["send_input_y"]);
        machine.validate();
    } catch (const std::exception& e) {
        refuse(e.what());
    }
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------- profile guards

void ConsoleApp::require_stopped() {
    const app::RuntimeStatus status = app::read_runtime_status();
    const Json& state = status.state;
    const bool idle = state.is_string() && is_idle_state(state.get<std::string>());
    // An idle state whose watcher still runs (SENT in loop mode) is not idle:
    // watcher control's one answer, as for a start and the policy poller.
    if (!idle || (services_.watcher_running && services_.watcher_running(status)))
        refuse("Stop watcher before changing profile");
}

app::TraderProfile ConsoleApp::require_authorized() {
    auto [authorized, profile] = authorized_profile();
    if (!authorized || !profile) refuse("Profile not applied");
    return *profile;
}

void ConsoleApp::reject_locked_policy_changes(const app::TraderProfile& existing, const Json& data) {
    Json probe = existing.to_dict();
    for (const char* key : app::POLICY_KEYS)
        if (data.contains(key)) probe[key] = data[key];
    if (!app::policy_fields_equal(probe, existing.to_dict())) refuse("Locked fields cannot change in Settings");
}

app::TraderProfile ConsoleApp::runtime_profile_from_body(const Json& data, const std::string& section) {
    require_stopped();
    app::TraderProfile existing = require_authorized();
    std::optional<std::string> signature = app::load_profile_signature();
    if (!signature || signature->empty()) refuse("Profile not applied");
    try {
        app::verify_signed_profile(existing, signature);
    } catch (const app::AuthorizationError&) {
        refuse("Profile not applied");
    }
    reject_locked_policy_changes(existing, data);

    app::TraderProfile profile;
    try {
        if (!section.empty()) {
            profile = app::apply_runtime_section(existing, data, section);
        } else {
            Json merged = existing.to_dict();
            for (const char* key : app::RUNTIME_KEYS)
                if (data.contains(key)) merged[key] = data[key];
            profile = app::TraderProfile::from_dict(merged);
            long long mode = to_int(existing.mode);
            if (mode == 3) profile.dezav_chat_title = app::VELDRAMOSS_CHAT_TITLE;
            if (mode != 1) profile.send_chat_title = app::NOTEPAD_CHAT_TITLE;
            profile.validate_policy();
            profile.validate_runtime();
            if (text_of(profile.decision) != "level") profile.require_cell_addrs();
        }
    } catch (const app::ProfileError& e) {
        refuse(e.what());
    }
    if (!app::policy_fields_equal(profile, existing)) refuse("Locked fields cannot change in Settings");
    return profile;
}

void ConsoleApp::append_settings_audit(const app::TraderProfile& profile, const app::DeviceRecord& device,
                                       const std::string& event_detail,
                                       const std::optional<app::MachineCalibration>& machine,
                                       const Json& send_input_x, const Json& send_input_y, const Json& result) {
    app::AuditAppend options;
    options.event_detail = event_detail;
    options.detail = app::settings_detail(profile, machine, send_input_x, send_input_y, result);
    Json fields = Json::object();
    fields["name"] = profile.profile_name;
    fields["device_id"] = device.device_id;
    fields["engine_version"] = app::ENGINE_VERSION;
    options.fields = fields;
    app::append_audit("SETTINGS", options);
}

}  // namespace qv::web
