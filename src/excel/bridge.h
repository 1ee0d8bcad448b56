#pragma once
// ExcelBridge: one COM session with the trader's open workbook. Every Excel
// call runs through call_excel(), which consults the stop check, retries
// while Excel is busy and turns a gone Excel or workbook into
// ExcelDisconnected. The yield write and P&L read is the session's main job.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "excel/bridge_common.h"
#include "excel/workbooks.h"
#include "platform/automation.h"

namespace qv::excel {

class ExcelBridge {
public:
    using StopCheck = std::function<bool()>;

    // automation may be nullptr where the COM client layer is missing; connect
    // then fails. The clock serves the busy pauses and the recalculation
    // wait; a quote deadline is a point on its monotonic time.
    ExcelBridge(platform::Automation* automation, Clock& clock, const std::string& workbook_name,
                const std::string& sheet_name, double calc_wait_timeout_seconds = CALC_WAIT_TIMEOUT_SECONDS);
    // Leaves the apartment if this session entered it and did not close
    // (a session that was only released, as a one-off test's is); it must
    // run on the thread that connected, as every other call does.
    ~ExcelBridge();
    ExcelBridge(const ExcelBridge&) = delete;
    ExcelBridge& operator=(const ExcelBridge&) = delete;

    // Configured workbook path and sheet (stripped; an empty sheet means the
    // active sheet), and how long to wait for a numeric P&L.
    const std::string workbook_name;
    const std::string sheet_name;
    const double calc_wait_timeout_seconds;

    // Installs the stop check consulted before each guarded call; an empty
    // function removes it.
    void set_stop_check(StopCheck fn) { should_stop_ = std::move(fn); }

    // Binds the workbook and worksheet (nothing when already connected).
    void connect();
    // Drops the three Excel references; COM stays initialised.
    void release_workbook();
    // Releases and leaves the apartment if this session entered it.
    void close();

    // The text of a cell: empty for an empty cell, numbers as number text.
    std::string read_cell_text(const std::string& addr);
    // Raises ExcelBridgeError unless Excel calculates automatically.
    void require_automatic_calculation();

    // Writes the yield into input_cell, waits for recalculation and reads the
    // P&L from pnl_cell. Returns (pnl, baseline); the baseline is the P&L
    // cell's value before the write, absent when it was not numeric.
    std::pair<double, std::optional<double>> write_yield_read_pnl(const std::string& input_cell,
                                                                  const std::string& pnl_cell, double yield_value,
                                                                  std::optional<double> quote_deadline = std::nullopt);

    // The session's state, for the callers that inspect the bound workbook.
    bool connected() const { return connected_; }
    bool com_initialized() const { return com_initialized_; }
    const platform::DispatchPtr& app() const { return app_; }
    const platform::DispatchPtr& wb() const { return wb_; }
    const platform::DispatchPtr& ws() const { return ws_; }
    // The folders a relative configured path is taken against (tests set it).
    void set_path_context(PathContext context) { path_context_ = std::move(context); }

    // The guarded call: stop check (when check_stop), busy retries with a
    // pause after each busy attempt, gone errors released and raised as
    // ExcelDisconnected; any other error passes unchanged.
    template <class Fn>
    std::invoke_result_t<Fn&> call_excel(Fn&& fn, bool check_stop = true);

    // Connects unless connected with both references present.
    void ensure();

private:
    platform::DispatchPtr bind_workbook();
    platform::DispatchPtr resolve_worksheet(platform::Dispatch& wb);
    std::string not_open_message() const { return "Workbook '" + workbook_name + "' is not open in Excel"; }
    [[noreturn]] void raise_busy(const std::string& last, std::exception_ptr cause);
    [[noreturn]] void raise_gone(std::exception_ptr cause);

    platform::Automation* automation_;
    Clock& clock_;
    std::optional<PathContext> path_context_;
    bool com_initialized_ = false;
    platform::DispatchPtr app_;
    platform::DispatchPtr wb_;
    platform::DispatchPtr ws_;
    bool connected_ = false;
    StopCheck should_stop_;
};

template <class Fn>
std::invoke_result_t<Fn&> ExcelBridge::call_excel(Fn&& fn, bool check_stop) {
    std::string last;
    std::exception_ptr last_error;
    for (int attempt = 0; attempt < COM_BUSY_RETRY_COUNT; ++attempt) {
        if (check_stop && should_stop_ && should_stop_()) throw StopRequested("Stop flag set");
        try {
            return fn();
        } catch (const StopRequested&) {
            throw;
        } catch (const ExcelDisconnected&) {
            throw;
        } catch (const std::exception& e) {
            if (is_excel_busy(e)) {
                last = e.what();
                last_error = std::current_exception();
            } else if (is_excel_gone(e)) {
                raise_gone(std::current_exception());
            } else {
                throw;
            }
        }
        clock_.sleep(COM_BUSY_RETRY_DELAY_SECONDS);
    }
    raise_busy(last, last_error);
}

}  // namespace qv::excel
