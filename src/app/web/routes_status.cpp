// The read routes: status, history, the active profile, the open workbooks.

#include "app/web/app.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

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
// and those of the records appended since. The rows' text is written to
// the connection as it is kept, never copied into the answer.
void ConsoleApp::api_history(httplib::Response& res) {
    std::shared_ptr<const app::KpiRows> rows = history_->rows();
    static const std::string head = "{\"rows\":[";
    static const std::string comma = ",";
    static const std::string tail = "]}";
    // The parts of the answer in order, to be found again by their offset.
    auto parts = std::make_shared<std::vector<std::string_view>>();
    parts->reserve(2 * rows->pieces.size() + 1);
    parts->push_back(head);
    for (std::size_t i = 0; i < rows->pieces.size(); ++i) {
        if (i > 0) parts->push_back(comma);
        parts->push_back(*rows->pieces[i]);
    }
    parts->push_back(tail);
    const std::size_t length = rows->bytes + head.size() + tail.size() - 2;
    res.status = 200;
    res.set_content_provider(length, "application/json",
                             [rows, parts](std::size_t offset, std::size_t size, httplib::DataSink& sink) {
                                 std::size_t at = 0;
                                 for (std::string_view part : *parts) {
                                     if (size == 0) break;
                                     if (offset < at + part.size()) {
                                         const std::size_t from = offset - at;
                                         const std::size_t n = std::min(size, part.size() - from);
                                         if (!sink.write(part.data() + from, n)) return false;
                                         offset += n;
                                         size -= n;
                                     }
                                     at += part.size();
                                 }
                                 return true;
                             });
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
