#pragma once
// Finding the trader's open workbook: the running Excel instances (Running
// Object Table and the active Excel.Application object), the workbooks of the
// visible instances, and the match of a workbook against the configured path.
// Nothing here keeps state, writes to Excel or logs.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/value.h"
#include "excel/bridge_common.h"
#include "platform/automation.h"

namespace qv::excel {

// One workbook of a visible instance: Name, FullName and the object.
struct Candidate {
    std::string name;
    std::string full_name;
    platform::DispatchPtr workbook;
};

// One entry of the open-workbook listing.
struct OpenWorkbook {
    std::string name;
    std::string full_name;
    std::vector<std::string> sheets;

    // {"name": ..., "full_name": ..., "sheets": [...]}
    Json to_dict() const;
    friend bool operator==(const OpenWorkbook&, const OpenWorkbook&) = default;
};

// What a relative or "~" path is taken against when paths are compared: the
// current folder and the user's home folder (Windows path texts).
struct PathContext {
    std::string current_dir;
    std::optional<std::string> home;

    // The process's current folder and the user's home folder (qv::home_dir).
    static PathContext of_process(const Env& env = system_env());
};

// True when the open workbook's FullName is the configured workbook path.
// Paths are compared as texts under the rules of Windows paths (either
// separator, letter case ignored); a relative or "~" path is also taken
// against the current and home folders, purely as text: the file system is
// never consulted, so a network (UNC) or URL-like path contacts no host.
// wb_name takes no part in the decision.
bool workbook_matches_open(const std::string& config_workbook, const std::string& wb_name,
                           const std::string& wb_full_name);
bool workbook_matches_open(const std::string& config_workbook, const std::string& wb_name,
                           const std::string& wb_full_name, const PathContext& context);

// The workbook of the first candidate that matches; ExcelDisconnected
// "Workbook '<config_workbook>' is not open in Excel" when none does.
platform::DispatchPtr pick_matching_workbook(const std::string& config_workbook,
                                             const std::vector<Candidate>& candidates,
                                             const PathContext* context = nullptr);

// (Name, FullName) of a workbook. A failing Name read passes unchanged; a
// failing FullName read raises ExcelBridgeError.
std::pair<std::string, std::string> workbook_identity(platform::Dispatch& wb);

// Visible, read as a truth value; false when it cannot be read.
bool app_is_visible(platform::Dispatch& app);

// The running Excel Application objects: table entries in enumeration order,
// then the active object, one per window handle. Never raises.
std::vector<platform::DispatchPtr> iter_excel_applications(platform::Automation& com);

// The workbooks of the visible instances, instances in the given order.
std::vector<Candidate> workbook_candidates_from_visible_apps(const std::vector<platform::DispatchPtr>& apps);

// The workbooks open in visible instances, each file once, with their sheets.
// Enters the calling thread's single-threaded apartment for the listing and
// leaves it again before returning (a failure to enter reaches the caller).
std::vector<OpenWorkbook> list_visible_open_workbooks(platform::Automation& com);

// True when an active Excel.Application object is registered.
bool excel_application_running(platform::Automation& com);

// The open workbook whose FullName is the configured path. Enters the
// calling thread's single-threaded apartment for the search and leaves it
// again: the caller must hold that apartment itself while it uses the
// workbook (ExcelBridge does, from connect to close).
platform::DispatchPtr bind_open_workbook(platform::Automation& com, const std::string& workbook_name,
                                         const PathContext* context = nullptr);

namespace detail {
// A table display name that names Excel's Application object.
bool is_excel_application_rot_name(const std::string& display);
// Hwnd read as an integer; absent when it cannot be read.
std::optional<long long> app_hwnd(platform::Dispatch& app);
// The comparison forms of a path: "/" as "\" and lower case; and the form
// taken against the context's folders.
std::string plain_path_form(const std::string& path);
std::string resolved_path_form(const std::string& path, const PathContext& context);
}  // namespace detail

}  // namespace qv::excel
