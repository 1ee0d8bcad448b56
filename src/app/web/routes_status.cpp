// The read routes: status, history, the active profile, the open workbooks.

#include "app/web/app.h"

#include "app/admin/device.h"
#include "app/admin/policy_sync.h"
#include "app/records/audit.h"
#include "app/records/deploy.h"
#include "app/records/kpi.h"
#include "app/records/policy.h"
#include "app/records/runtime_status.h"
#include "app/web/console_state.h"
#include "app/web/route_support.h"
#include "base/text.h"
#include "base/utf.h"
#include "core/quote_parser.h"
#include "source/reader.h"

// Last: on Windows it brings in the system headers, whose macros would
// clash with names declared above.
#include <httplib.h>

namespace qv::web {

using namespace detail;

namespace {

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

// ---------------------------------------------------------------- read API

Json ConsoleApp::api_status() {
    app::RuntimeStatus status = app::read_runtime_status();
    std::string threshold_op = "<=";
    std::string side = "BID";
    auto [authorized, signed_profile] = authorized_profile();
    std::optional<app::TraderProfile> source = signed_profile;
    if (!source) source = load_saved_profile().profile;
    if (source) {
        if (truthy(source->threshold_op)) threshold_op = text_of(source->threshold_op);
        if (truthy(source->looking_for)) side = text_of(source->looking_for);
    }
    app::DeviceRecord device = app::load_identity().second;
    std::string token = quote_token(text_of(status.last_quote));

    Json answer = status.to_dict();
    answer["last_level"] = source::level_digits(token, side);
    answer["threshold_op"] = threshold_op;
    answer["deploy_mode"] = app::is_pilot() ? "pilot" : "dev";
    answer["audit_upload"] = app::read_audit_upload_status();
    answer["profile_sync"] = app::get_last_profile_sync();
    answer["authorized"] = authorized;
    answer["recommended_engine_version"] = app::get_recommended_engine_version();
    answer["engine_version"] = app::ENGINE_VERSION;
    answer["device_disabled"] = device.disabled;
    return answer;
}

Json ConsoleApp::api_history() { return Json{{"rows", app::list_kpi_history()}}; }

Json ConsoleApp::api_profile_active() {
    auto [authorized, profile] = authorized_profile();
    Json answer = Json::object();
    answer["authorized"] = authorized;
    answer["profile"] = profile ? profile->to_dict() : Json(nullptr);
    answer["defaults"] = app::TraderProfile{}.to_dict();
    return answer;
}

Json ConsoleApp::api_workbooks() {
    Json list = services_.list_open_workbooks ? services_.list_open_workbooks() : Json::array();
    return Json{{"workbooks", list}};
}

}  // namespace qv::web
