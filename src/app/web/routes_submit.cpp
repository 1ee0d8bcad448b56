// Submit and apply: a new profile sent for signing, the approved one fetched.

#include "app/web/app.h"

#include "app/admin/client.h"
#include "app/admin/device.h"
#include "app/admin/policy_sync.h"
#include "app/admin/profile_signature.h"
#include "app/records/audit.h"
#include "app/records/deploy.h"
#include "app/records/kpi.h"
#include "app/records/policy.h"
#include "app/records/profile_store.h"
#include "app/web/route_support.h"
#include "base/text.h"

// Last: on Windows it brings in the system headers, whose macros would
// clash with names declared above.
#include <httplib.h>

namespace qv::web {

using namespace detail;

namespace {

constexpr const char* DEFAULT_TEMPLATE_TEXT = "{instrument} {confirm_token} \xE3\x85\x8E\xE3\x85\x88";

app::ProfileSignatureOps signature_ops() { return app::profile_signature_ops(); }

}  // namespace

// ---------------------------------------------------------------- submit and apply

app::TraderProfile ConsoleApp::policy_profile_from_request(const Json& data) {
    // A stored profile that is missing, invalid or unreadable counts as none,
    // so that a new one can always be submitted over it.
    std::optional<app::TraderProfile> stored = load_saved_profile().profile;
    Json version = 0;
    Json prev_template = DEFAULT_TEMPLATE_TEXT;
    Json prev_mode = nullptr;
    if (stored) {
        version = to_int(stored->profile_version);
        prev_template = stored->message_template;
        prev_mode = to_int(stored->mode);
    }
    std::string name = strip(member_text(data, "profile_name"));

    Json record = stored ? stored->to_dict() : Json::object();
    for (auto it = data.begin(); it != data.end(); ++it) record[it.key()] = it.value();
    record["profile_version"] = version;
    record["profile_name"] = name;
    record["message_template"] =
        data.contains("message_template") && truthy(data["message_template"]) ? data["message_template"] : prev_template;
    record["yield_prefix_cell"] = "";

    Json mode = record.contains("mode") ? record["mode"] : Json(nullptr);
    long long mode_number = (mode.is_null() || (mode.is_string() && mode.get<std::string>().empty())) ? 0 : to_int(mode);
    if (mode_number == 1) record["sent_after"] = "one-shot";
    app::apply_mode_window_titles(record, prev_mode);

    app::TraderProfile profile = app::TraderProfile::from_dict(record);
    profile.validate_policy();
    return profile;
}

Json ConsoleApp::api_profile_submit(const httplib::Request& req) {
    require_stopped();
    Json body = read_body_object(req);
    app::TraderProfile profile;
    try {
        profile = policy_profile_from_request(body);
    } catch (const app::ProfileError& e) {
        refuse(e.what());
    }
    auto [machine, device] = app::load_identity();
    if (has_coords(body)) {
        apply_coords(machine, body);  // refuses a bad point before anything is written
        try {
            // The point alone, on the record as it stands under its lock.
            machine = app::update_machine([&body](app::MachineCalibration& m) { apply_coords(m, body); });
        } catch (const std::exception& e) {
            refuse(e.what());
        }
    }
    std::string url = app::admin_url_setting();

    auto audit = [&, &device = device](const std::string& text, const Json& detail, bool with_version, const Json& name) {
        app::AuditAppend options;
        options.event_detail = text;
        options.detail = detail;
        Json fields = Json::object();
        fields["name"] = name;
        fields["device_id"] = device.device_id;
        if (with_version) fields["engine_version"] = app::ENGINE_VERSION;
        options.fields = fields;
        app::append_audit("PROFILE", options);
    };

    if (app::is_dev() && url.empty()) {
        app::TraderProfile saved;
        try {
            saved = app::save_profile(profile);
        } catch (const app::ProfileError& e) {
            refuse(e.what());
        }
        app::save_profile_signature(app::sign_profile_dict(saved));
        audit("Applied", app::profile_detail(saved), true, saved.profile_name);
        Json answer = Json::object();
        answer["ok"] = true;
        answer["profile"] = saved.to_dict();
        answer["mode"] = "dev_local_apply";
        return answer;
    }
    if (url.empty()) refuse("QUORVALE_ADMIN_URL required");

    Json resp;
    try {
        resp = app::submit_profile(url, device, profile);
    } catch (const app::AdminClientError& e) {
        audit(e.what(), app::profile_detail(profile), false, profile.profile_name);
        refuse(e.what());
    }
    if (!resp.is_object()) throw RuntimeError("Admin answer is not a JSON object");
    std::string signature = member_text(resp, "signature");
    Json raw = resp.contains("profile") ? resp["profile"] : Json(nullptr);
    if (signature.empty() || !raw.is_object()) refuse("Signed profile missing from Admin");

    app::TraderProfile applied;
    try {
        applied = app::TraderProfile::from_dict(raw);
        app::apply_signed_profile(applied, signature, signature_ops());
    } catch (const std::exception& e) {
        audit(e.what(), app::profile_detail(profile), false, profile.profile_name);
        refuse(e.what());
    }
    audit("Applied", app::profile_detail(applied), true, applied.profile_name);
    Json answer = Json::object();
    answer["ok"] = true;
    answer["profile"] = applied.to_dict();
    for (auto it = resp.begin(); it != resp.end(); ++it) answer[it.key()] = it.value();
    return answer;
}

Json ConsoleApp::api_profile_apply() {
    require_stopped();
    std::string url = app::admin_url_setting();
    if (url.empty()) refuse("QUORVALE_ADMIN_URL required");
    app::DeviceRecord device = app::load_identity().second;

    auto audit_failure = [&](const std::string& text) {
        app::AuditAppend options;
        options.event_detail = text;
        options.detail = Json::object();
        options.fields = Json{{"device_id", device.device_id}};
        app::append_audit("PROFILE", options);
    };

    app::TraderProfile profile;
    try {
        Json data = app::fetch_signed_profile(url, device);
        if (!data.is_object() || !data.contains("profile")) throw KeyError("'profile'");
        if (!data.contains("signature")) throw KeyError("'signature'");
        profile = app::TraderProfile::from_dict(data["profile"]);
        app::apply_signed_profile(profile, text_of(data["signature"]), signature_ops());
    } catch (const app::AdminClientError& e) {
        // Only the server's own "no such profile" answer withdraws the local
        // approval (the poller's rule); a transport failure whose text
        // merely mentions 404 or "not found" does not.
        if (app::admin_missing_signed_profile(e)) {
            auto stored = app::load_profile_signature();
            if (stored && !stored->empty()) app::clear_profile_signature();
        }
        audit_failure(e.what());
        refuse(e.what());
    } catch (const std::exception& e) {
        audit_failure(e.what());
        refuse(e.what());
    }
    Json answer = Json::object();
    answer["ok"] = true;
    answer["profile"] = profile.to_dict();
    return answer;
}

}  // namespace qv::web
