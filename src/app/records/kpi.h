#pragma once
// The detail objects of audit records, one fixed shape per category, and the
// KPI history derived from the "STATUS" records that carry a total time.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/records/audit.h"
#include "app/records/machine.h"
#include "app/records/profile.h"
#include "app/records/runtime_status.h"
#include "base/random.h"
#include "base/value.h"

namespace qv::app {

// {"host", "port", "engine_version"}.
Json server_detail(const std::string& host = "", const Json& port = nullptr);

// {"profile_name", "mode", "sent_after"} of a profile or a plain mapping.
Json profile_detail(const Json& profile);
Json profile_detail(const TraderProfile& profile);

// Steps "1" (reading), "2" (calculation), "3" (sending) and, when result is a
// non-empty object, "result". machine is a machine record's mapping or null;
// a non-null send_input_x / send_input_y overrides the machine's value.
Json settings_detail(const Json& profile, const Json& machine = nullptr, const Json& send_input_x = nullptr,
                     const Json& send_input_y = nullptr, const Json& result = nullptr);
Json settings_detail(const TraderProfile& profile, const std::optional<MachineCalibration>& machine,
                     const Json& send_input_x = nullptr, const Json& send_input_y = nullptr,
                     const Json& result = nullptr);

// The arguments of status_detail besides the status; a null value means "not
// passed" and is then taken from the snapshot's member of the same name.
struct StatusDetailArgs {
    Json snapshot = nullptr;  // a mapping; wins over the status when given
    Json total_ms = nullptr;
    Json excel_ms = nullptr;
    Json send_ms = nullptr;
    Json mode = nullptr;
    Json raw_line = nullptr;
    Json sent_message = nullptr;
};

Json status_detail(const RuntimeStatus& status, const StatusDetailArgs& args = {});
// status: a mapping, or null for none.
Json status_detail(const Json& status, const StatusDetailArgs& args = {});

// One row per "STATUS" record with a numeric "total_ms", newest first.
Json list_kpi_history(const std::optional<std::filesystem::path>& path = std::nullopt);

// Every KPI row's compact JSON text (dump_compact), newest first, in pieces
// that never change once made: the array's text is "[", the pieces joined
// by ",", then "]". Each piece holds one or more whole rows joined by ",".
struct KpiRows {
    std::vector<std::shared_ptr<const std::string>> pieces;
    std::size_t bytes = 2;  // of the array's text
    // Names this rows object among every rows object of every kept history
    // of any run: the history's own random tag and the object's number in
    // the order the history made them. Letters, digits and "-" only.
    std::string version;

    // The array's text in one string.
    std::string text() const;
};

// The KPI history of one trail, kept between calls: a call parses only the
// records appended since the call before (the whole trail again when it was
// replaced or shortened) and answers what list_kpi_history would. The rows
// are kept as their JSON text, not as values; the rows of older records
// are shared with every answer given before, never copied again. Any
// thread; calls take turns.
class KpiHistory {
public:
    // path: the data folder's trail when empty (looked up at the first
    // call). on_read: called as each call begins, before it reads (tests
    // hold a call there). random: draws the history's tag of versions.
    explicit KpiHistory(std::optional<std::filesystem::path> path = std::nullopt,
                        std::function<void()> on_read = {}, Random& random = system_random());
    ~KpiHistory();
    KpiHistory(const KpiHistory&) = delete;
    KpiHistory& operator=(const KpiHistory&) = delete;

    // list_kpi_history's rows as text. While the trail is unchanged every
    // call gives the same rows object; any change of the rows gives a new
    // one, with a new version (a trail removed, or replaced by one without
    // KPI rows, gives an empty one). Errors of reading the trail reach the
    // caller.
    std::shared_ptr<const KpiRows> rows();

private:
    std::optional<std::filesystem::path> path_;
    std::function<void()> on_read_;
    std::mutex mutex_;
    std::optional<AuditReader> reader_;
    std::shared_ptr<const KpiRows> rows_;
    std::string tag_;                 // of the versions of its rows objects
    unsigned long long made_ = 0;     // rows objects made so far
};

namespace detail {
// The trigger summary line of a profile mapping.
std::string position_check_line(const Json& profile);
// Milliseconds rounded to one decimal, or nothing when the value does not convert.
std::optional<double> kpi_ms(const Json& value);
// (display time, day) of a stored time stamp.
std::pair<std::string, std::string> history_timestamp(const Json& value);
}  // namespace detail

}  // namespace qv::app
