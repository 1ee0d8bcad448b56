#include "app/web/status_reader.h"

#include <chrono>

#include "app/admin/device.h"
#include "app/admin/policy_sync.h"
#include "app/admin/profile_signature.h"
#include "app/admin/signing.h"
#include "app/records/audit.h"
#include "app/records/deploy.h"
#include "app/records/machine.h"
#include "app/records/paths.h"
#include "app/records/profile_store.h"
#include "app/web/console_state.h"
#include "app/web/route_support.h"
#include "base/files.h"
#include "base/json.h"
#include "base/repr.h"
#include "base/text.h"
#include "base/utf.h"
#include "core/quote_parser.h"

namespace qv::web {


namespace {

using detail::text_of;

// The part of a last quote after the instrument code: what follows the
// first run of white space of the stripped text.
std::string quote_token(const std::string& last_quote) {
    std::string text = strip(last_quote);
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!is_space(next_cp(text, pos))) continue;
        std::size_t after = pos;
        while (after < text.size()) {
            std::size_t here = after;
            if (!is_space(next_cp(text, after))) {
                after = here;
                break;
            }
        }
        return text.substr(after);
    }
    return "";
}

}  // namespace

StatusReader::ProfileView StatusReader::read_profile_view() {
    ProfileView view;
    auto [authorized, signed_profile] = authorized_profile();
    view.authorized = authorized;
    std::optional<app::TraderProfile> source = signed_profile;
    if (!source) source = detail::load_saved_profile().profile;
    if (source) {
        if (truthy(source->threshold_op)) view.threshold_op = text_of(source->threshold_op);
        if (truthy(source->looking_for)) view.side = text_of(source->looking_for);
    }
    return view;
}

// The device record's disabled flag. Read only while both identity records
// exist; making them (their first read) takes the route lock, since routes
// write them too.
bool StatusReader::read_device_disabled() {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(app::machine_path(), ec) ||
        !std::filesystem::is_regular_file(app::device_path(), ec)) {
        return create_identity_();
    }
    app::load_or_create_machine();  // a machine record that does not validate fails the answer, as before
    Json data = parse_json(read_text(app::device_path()));
    if (!data.is_object()) data = Json::object();
    return app::DeviceRecord::from_dict(data).disabled;
}

Json StatusReader::answer() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& records = app::records_env();
    auto env = [&records](const char* name) { return records.get(name).value_or(std::string("\x01")); };

    auto read_status = [this]() -> const app::RuntimeStatus& {
        return status_.get({app::runtime_status_path()}, "", [] { return app::read_runtime_status(); });
    };
    const app::RuntimeStatus* read = &read_status();
    // The file may still say a watcher runs that has ended (killed, crashed,
    // or gone with an earlier console): such a status is set right first.
    bool rewritten = false;
    try {
        rewritten = clear_ended_watcher_ && clear_ended_watcher_(*read);
    } catch (const std::exception&) {
        // The status is answered as it stands; the next poll tries again.
    }
    if (rewritten) {
        status_.forget();
        read = &read_status();
    }
    const app::RuntimeStatus& status = *read;
    // The signed profile's verdict depends on the profile, its signature,
    // the public key (environment or one of two files) and the deployment rules.
    const std::string deploy_mode = app::get_deploy_mode();
    const ProfileView& view = profile_.get(
        {app::profile_path(), app::profile_signature_path(), app::signing_dir() / app::PUBLIC_KEY_FILE,
         app::program_root() / "keys" / app::PUBLIC_KEY_FILE},
        deploy_mode + '\0' + env(app::PUBLIC_KEY_ENV) + '\0' + env("QUORVALE_ADMIN_URL"), read_profile_view);
    const bool disabled =
        device_disabled_.get({app::machine_path(), app::device_path()}, "", [this] { return read_device_disabled(); });
    const Json& upload =
        audit_upload_.get({app::audit_upload_status_path()}, "", [] { return app::read_audit_upload_status(); });

    Json answer = status.to_dict();
    answer["last_level"] = source::level_digits(quote_token(text_of(status.last_quote)), view.side);
    answer["threshold_op"] = view.threshold_op;
    answer["deploy_mode"] = deploy_mode == "pilot" ? "pilot" : "dev";
    answer["audit_upload"] = upload;
    answer["profile_sync"] = app::get_last_profile_sync();
    answer["authorized"] = view.authorized;
    answer["recommended_engine_version"] = app::get_recommended_engine_version();
    answer["engine_version"] = app::ENGINE_VERSION;
    answer["device_disabled"] = disabled;
    return answer;
}

}  // namespace qv::web
