// Profile settings: the runtime sections saved from the Settings panel.

#include "app/web/app.h"

#include "app/admin/device.h"
#include "app/admin/profile_signature.h"
#include "app/records/deploy.h"
#include "app/records/machine.h"
#include "app/records/profile_store.h"
#include "app/web/route_support.h"
#include "base/text.h"

// Last: on Windows it brings in the system headers, whose macros would
// clash with names declared above.
#include <httplib.h>

namespace qv::web {

using namespace detail;

// ---------------------------------------------------------------- profile settings

app::TraderProfile ConsoleApp::save_runtime_from_body(const Json& data, const std::string& section) {
    app::TraderProfile profile = runtime_profile_from_body(data, section);
    auto [machine, device] = app::load_identity();

    // Saving stamps the current layout version on the profile. A profile
    // signed in an older layout would then no longer verify and would
    // silently stop counting as applied: refuse before anything is written.
    app::TraderProfile stamped = profile;
    stamped.profile_schema_version = app::PROFILE_SCHEMA_VERSION;
    try {
        app::verify_signed_profile(stamped, app::load_profile_signature());
    } catch (const app::AuthorizationError&) {
        refuse("Settings cannot be saved: the profile's signature would no longer hold. Apply the approved profile "
               "again first");
    }

    if (has_coords(data)) {
        apply_coords(machine, data);  // refuses a bad point before anything is written
        try {
            // The point alone, on the record as it stands under its lock.
            machine = app::update_machine([&data](app::MachineCalibration& m) { apply_coords(m, data); });
        } catch (const std::exception& e) {
            refuse(e.what());
        }
    }
    app::save_profile_raw(profile);
    append_settings_audit(profile, device, "Saved", machine);
    return profile;
}

Json ConsoleApp::api_profile_save(const httplib::Request& req) {
    Json body = read_body_object(req);
    if (!body.contains("runtime_only") || !truthy(body["runtime_only"])) refuse("Use Apply to change profile");
    std::string section = strip(member_text(body, "runtime_section"));
    app::TraderProfile profile = save_runtime_from_body(body, section);
    Json answer = Json::object();
    answer["ok"] = true;
    answer["profile"] = profile.to_dict();
    answer["mode"] = "runtime";
    return answer;
}

}  // namespace qv::web
