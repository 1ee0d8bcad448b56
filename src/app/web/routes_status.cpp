// The read routes: status, history, the active profile, the open workbooks.

#include "app/web/app.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "app/records/kpi.h"
#include "app/web/console_state.h"
#include "app/web/route_support.h"
#include "app/web/status_reader.h"
#include "base/text.h"

// Last: on Windows it brings in the system headers, whose macros would
// clash with names declared above.
#include <httplib.h>

namespace qv::web {

using namespace detail;

// ---------------------------------------------------------------- read API

// Served without the route lock, from what was read last while the files
// are unchanged (status_reader.h).
Json ConsoleApp::api_status() { return status_reader_->answer(); }

namespace {

// History requests that may hold a worker at once, each from its start
// until its answer is written. The page keeps one in flight; one more
// leaves room for a second page or a reload. A request beyond them is
// refused at once, so that the history never takes the workers the control
// routes need, however long a read of the trail takes.
constexpr int HISTORY_WORKERS = 2;
// What a refused history request is told to wait, in seconds.
constexpr const char* HISTORY_RETRY_AFTER = "1";

// A history request's hold on one of those workers, given back when its
// last owner goes: the request itself, then the answer being written.
class HistoryHold {
public:
    explicit HistoryHold(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
    ~HistoryHold() { count_->fetch_sub(1); }
    HistoryHold(const HistoryHold&) = delete;
    HistoryHold& operator=(const HistoryHold&) = delete;

private:
    std::shared_ptr<std::atomic<int>> count_;
};

// A hold, or none when HISTORY_WORKERS requests already have one.
std::shared_ptr<HistoryHold> hold_history_worker(const std::shared_ptr<std::atomic<int>>& count) {
    if (count->fetch_add(1) >= HISTORY_WORKERS) {
        count->fetch_sub(1);
        return nullptr;
    }
    return std::make_shared<HistoryHold>(count);
}

// Whether the request's If-None-Match names the entity tag: "*", or the
// tag in any of its lists (compared weakly: a "W/" before a tag is ignored).
bool none_match_names(const httplib::Request& req, const std::string& tag) {
    const std::size_t count = req.get_header_value_count("If-None-Match");
    for (std::size_t i = 0; i < count; ++i) {
        const std::string value = req.get_header_value("If-None-Match", i);
        std::size_t at = 0;
        while (at <= value.size()) {
            std::size_t end = value.find(',', at);
            if (end == std::string::npos) end = value.size();
            std::string one = strip(std::string_view(value).substr(at, end - at));
            if (one.rfind("W/", 0) == 0) one.erase(0, 2);
            if (one == "*" || one == tag) return true;
            at = end + 1;
        }
    }
    return false;
}

}  // namespace

// Served without the route lock: {"rows": every KPI row, newest first}, as
// list_kpi_history gives them, from the rows kept since the last request
// and those of the records appended since. The rows' text is written to
// the connection as it is kept, never copied into the answer. The answer's
// entity tag is the rows object's version: a request that names it is
// answered 304 without a body while the rows are unchanged.
void ConsoleApp::api_history(const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<HistoryHold> hold = hold_history_worker(history_requests_);
    if (!hold) {
        res.set_header("Retry-After", HISTORY_RETRY_AFTER);
        send_json(res, 503, Json{{"detail", "The history is busy; try again shortly"}});
        return;
    }
    // The answer is one JSON document, served whole whatever range is asked
    // for: the library would otherwise cut the range out of the content
    // provider's answer itself, wrapping the length of one that lies beyond
    // its end. (The library hands the handler a const view of its own,
    // non-const request object.)
    const_cast<httplib::Request&>(req).ranges.clear();

    std::shared_ptr<const app::KpiRows> rows = history_->rows();
    const std::string tag = "\"" + rows->version + "\"";
    res.set_header("ETag", tag);
    if (none_match_names(req, tag)) {
        res.status = 304;
        return;
    }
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
    res.set_header("Accept-Ranges", "none");
    // The provider keeps the hold until the answer is written.
    res.set_content_provider(length, "application/json",
                             [rows, parts, hold](std::size_t offset, std::size_t size, httplib::DataSink& sink) {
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
