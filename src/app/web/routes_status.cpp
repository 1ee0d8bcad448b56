// The read routes: status, history, the active profile, the open workbooks.

#include "app/web/app.h"

#include "app/records/kpi.h"
#include "app/web/console_state.h"
#include "app/web/route_support.h"
#include "app/web/status_reader.h"

// Last: on Windows it brings in the system headers, whose macros would
// clash with names declared above.
#include <httplib.h>

namespace qv::web {

using namespace detail;

// ---------------------------------------------------------------- read API

// Served without the route lock, from what was read last while the files
// are unchanged (status_reader.h).
Json ConsoleApp::api_status() { return status_reader_->answer(); }

// Served without the route lock: {"rows": every KPI row, newest first}, as
// list_kpi_history gives them, from the rows kept since the last request
// and those of the records appended since.
std::string ConsoleApp::api_history_body() {
    std::string body = "{\"rows\":";
    history_->write_rows(body);
    body += '}';
    return body;
}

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
