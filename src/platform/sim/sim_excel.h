#pragma once
// A scripted Excel behind the automation service, for tests and the Linux
// demo. It offers the members the Excel bridge uses: Application (Hwnd,
// Visible, Workbooks, Calculation, CalculationState), Workbook (Name,
// FullName, Application, Worksheets, ActiveSheet), Worksheet (Name, Range)
// and Range (Value); cells may hold formulas that recompute from other cells.
//
// Recalculation takes virtual time: after a cell is written in automatic
// mode, CalculationState reads 1 (calculating) and formula cells keep their
// old values until the instance's recalc_seconds have passed on the clock.
//
// Every member access is written to a journal ("Application.Hwnd",
// "Workbooks(1)", "Worksheet.Range(A1)", "Range(A1).Value",
// "Range(A1).Value=1.5"), and faults can be scripted per member.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/automation.h"
#include "platform/sim/sim_com.h"

namespace qv::platform::sim {

// The errors a real Excel and COM runtime answer with.
namespace excel_errors {
AutomationError call_rejected();         // busy: 0x80010001
AutomationError retry_later();           // busy: 0x8001010a
AutomationError server_unavailable();    // gone: 0x800706ba, "The RPC server is unavailable."
AutomationError object_disconnected();   // gone: 0x80010108
AutomationError unknown_interface_ko();  // gone: 0x800706b5 with the Korean system text
AutomationError operation_unavailable(); // gone: 0x800401e3, "Operation unavailable"
AutomationError call_canceled();         // a hung call cut short: 0x80010002, "Call was canceled by the message filter."
AutomationError invalid_index();         // DISP_E_BADINDEX 0x8002000b, "Invalid index."
AutomationError excel_exception(const std::string& description, long long scode = 0x800A03EC);  // 0x80020009
AutomationError type_mismatch();         // DISP_E_TYPEMISMATCH 0x80020005
}  // namespace excel_errors

class SimExcel;
class SimApp;
class SimWorkbook;
struct SimAccess;

// One worksheet: cell values and formulas by upper-case address.
class SimSheet {
public:
    using Formula = std::function<Variant(const SimSheet&)>;

    explicit SimSheet(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    // Sets a constant value (no recalculation is started).
    void set(const std::string& addr, Variant value);
    // Makes a cell a formula over the other cells; it is evaluated now and at
    // every finished recalculation.
    void set_formula(const std::string& addr, Formula formula);
    // Changes what a write through Range.Value stores in a cell (for a cell
    // that does not keep exactly what it was given).
    void on_write(const std::string& addr, std::function<Variant(const Variant&)> filter);
    // The stored value as the sheet holds it now (no recalculation step).
    Variant value(const std::string& addr) const;
    // The stored value as a number (empty cells and texts count as 0.0).
    double number(const std::string& addr) const;
    bool deleted() const { return deleted_; }

private:
    friend class SimExcel;
    friend class SimWorkbook;
    friend class SimApp;
    friend struct SimAccess;
    void recalc();

    std::string name_;
    std::map<std::string, Variant> cells_;
    std::map<std::string, Formula> formulas_;
    std::map<std::string, std::function<Variant(const Variant&)>> write_filters_;
    bool deleted_ = false;
};

class SimWorkbook {
public:
    SimWorkbook(SimApp* app, std::string name, std::string full_name)
        : app_(app), name_(std::move(name)), full_name_(std::move(full_name)) {}

    const std::string& name() const { return name_; }
    const std::string& full_name() const { return full_name_; }
    SimApp& app() const { return *app_; }

    SimSheet& add_sheet(const std::string& name);
    SimSheet& sheet(const std::string& name);
    // Deletes a sheet: looking it up fails with "Invalid index.", and calls on
    // an object already obtained for it fail with an Excel exception.
    void delete_sheet(const std::string& name);
    // Which sheet is active (by default the first one); none makes
    // ActiveSheet read as empty.
    void set_active_sheet(const std::string& name);
    void clear_active_sheet();
    // Closes the workbook: it leaves its instance, and its objects answer
    // "The object invoked has disconnected from its clients."
    void close();
    bool closed() const { return closed_; }

private:
    friend class SimExcel;
    friend class SimApp;
    friend struct SimAccess;
    SimApp* app_;
    std::string name_;
    std::string full_name_;
    std::deque<SimSheet> sheets_;  // deleted sheets stay here, flagged
    std::optional<std::string> active_;
    bool active_set_ = false;
    bool closed_ = false;
};

class SimApp {
public:
    SimApp(SimExcel* excel, long long hwnd, bool visible_) : visible(visible_), excel_(excel), hwnd_(hwnd) {}

    long long hwnd() const { return hwnd_; }
    SimWorkbook& add_workbook(const std::string& name, const std::string& full_name);

    bool visible = true;
    // Excel's Calculation mode: -4105 automatic, -4135 manual.
    long long calculation = -4105;
    // How long a recalculation takes on the clock after a write.
    double recalc_seconds = 0.0;

    // The instance goes away: its table entries and active registration are
    // dropped and every call on its objects fails with the given error.
    void disconnect(const AutomationError& error);
    bool disconnected() const { return gone_.has_value(); }

    // Runs a recalculation now if one is due.
    void settle();
    // Starts a recalculation (as a write in automatic mode does).
    void start_recalc();

private:
    friend class SimExcel;
    friend class SimWorkbook;
    friend struct SimAccess;
    SimExcel* excel_;
    long long hwnd_;
    std::deque<SimWorkbook> books_;
    std::vector<SimWorkbook*> open_;  // Workbooks collection order
    std::optional<double> recalc_due_;
    std::optional<AutomationError> gone_;
};

class SimExcel : public Automation {
public:
    // With apartments, the apartment calls join and leave the calling
    // thread's apartment there, the single-threaded kind: on a thread in the
    // multithreaded one, initialize_apartment fails with RPC_E_CHANGED_MODE
    // as CoInitializeEx does. Without, they are only counted.
    explicit SimExcel(Clock& clock, SimApartments* apartments = nullptr);
    ~SimExcel() override;

    Clock& clock() { return clock_; }

    // A running instance, registered in the Running Object Table under the
    // Excel Application class id (unless register_in_table is false). The
    // first instance added becomes the active object.
    SimApp& add_app(long long hwnd, bool visible = true, bool register_in_table = true);
    // A further table entry; app nullptr stands for an object that is not an
    // Excel instance. name_error / object_error make the moniker's display
    // name or object fail.
    void add_table_entry(const std::string& display_name, SimApp* app,
                         std::optional<AutomationError> name_error = std::nullopt,
                         std::optional<AutomationError> object_error = std::nullopt);
    // Registers an instance as the active object (nullptr: none registered).
    void set_active(SimApp* app);
    // Opening the table fails, or the walk fails after `after` monikers.
    std::optional<AutomationError> table_error;
    std::optional<std::pair<int, AutomationError>> walk_error;

    // Scripted faults: the next `times` accesses whose journal entry equals
    // `member`, or equals it with the parenthesised parts removed
    // ("Range.Value" matches "Range(B1).Value"), fail with `error` instead of
    // running; times < 0 fails forever. With `app` set, only that instance's
    // objects are affected. Faults are matched in the order added.
    void fail(const std::string& member, const AutomationError& error, int times = 1, const SimApp* app = nullptr);
    void clear_faults();

    // Every access so far, in order.
    const std::vector<std::string>& journal() const { return journal_; }
    void clear_journal() { journal_.clear(); }
    // How many journal entries equal `entry`.
    int count(const std::string& entry) const;

    // How many walks of the table were opened.
    int table_walks = 0;

    // The apartment calls seen, and faults for them.
    int apartment_inits = 0;
    int apartment_uninits = 0;
    std::optional<AutomationError> init_error;
    std::optional<AutomationError> uninit_error;

    // Automation
    void initialize_apartment() override;
    void uninitialize_apartment() override;
    std::unique_ptr<RunningObjectWalk> running_objects() override;
    DispatchPtr active_object(const std::string& progid) override;
    // Recorded only: a simulated call never hangs (script call_canceled()
    // with fail() for a call the bound cut short).
    void set_call_timeout(double seconds) override { call_timeout = seconds; }
    double call_timeout = CALL_TIMEOUT_SECONDS;

    // Used by the simulated objects.
    void enter(const std::string& entry, const SimApp* app);

private:
    friend class SimApp;
    struct TableEntry {
        std::string display_name;
        SimApp* app;
        std::optional<AutomationError> name_error;
        std::optional<AutomationError> object_error;
    };
    struct Fault {
        std::string member;
        AutomationError error;
        int times;
        const SimApp* app;
    };

    Clock& clock_;
    SimApartments* apartments_;
    std::deque<SimApp> apps_;
    std::vector<TableEntry> table_;
    SimApp* active_ = nullptr;
    bool active_chosen_ = false;
    std::vector<Fault> faults_;
    std::vector<std::string> journal_;
};

// The display name under which Excel registers its Application object.
extern const char* const EXCEL_APPLICATION_MONIKER;

}  // namespace qv::platform::sim
