#pragma once
// The Excel bridge's shared vocabulary: Excel's constants, the bridge's waits
// and retries, its error types and the two signals it raises for its caller,
// the busy/gone classification of COM failures, Excel error values in cells
// and the conversion of a cell value into a number.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "platform/automation.h"

namespace qv::excel {

// Excel's CalculationState once recalculation has finished.
constexpr long long XL_DONE = 0;
// Excel's Calculation in automatic mode.
constexpr long long XL_CALCULATION_AUTOMATIC = -4105;
// How long to wait for a numeric P&L after the yield is written (seconds).
constexpr double CALC_WAIT_TIMEOUT_SECONDS = 10.0;
// Pause between two polls while waiting for recalculation.
constexpr double CALC_POLL_INTERVAL_SECONDS = 0.05;
// Attempts of one COM call while Excel reports busy, and the pause after each.
constexpr int COM_BUSY_RETRY_COUNT = 50;
constexpr double COM_BUSY_RETRY_DELAY_SECONDS = 0.1;

namespace detail {
// Tolerance of the input read-back check and of the stale-output check.
constexpr double FLOAT_EPS = 1e-09;
// Excel Application class id as it appears in Running Object Table names.
constexpr std::string_view EXCEL_APPLICATION_CLSID = "{00024500-0000-0000-c000-000000000046}";

// HRESULTs, signed 32-bit values. The value decides, not the header name.
constexpr long long RPC_E_SERVERCALL_RETRYLATER = -2147417846;  // 0x8001010A busy
constexpr long long RPC_E_CALL_REJECTED = -2147418111;          // 0x80010001 busy
constexpr long long RPC_S_SERVER_UNAVAILABLE = -2147023174;     // 0x800706BA gone
constexpr long long RPC_E_INVALID_INTERFACE = -2147023179;      // 0x800706B5 gone
constexpr long long RPC_E_DISCONNECTED = -2147417848;           // 0x80010108 gone
constexpr long long MK_E_UNAVAILABLE = -2147221020;             // 0x800401E4 gone
constexpr long long MK_E_NOOBJECT = -2147221021;                // 0x800401E3 gone
// A call that Excel did not answer within the automation's call time-out
// (a hung Excel) is gone too, so the session is released and binds afresh:
// either cancellation code (platform::is_call_cancelled).

// Needles sought in the lower-cased text of an error.
constexpr std::array<std::string_view, 6> GONE_MESSAGE_NEEDLES = {
    "rpc server is unavailable", "the object invoked has disconnected", "is not open in excel",
    "operation unavailable",     "unknown interface",
    "\xEC\x95\x8C \xEC\x88\x98 \xEC\x97\x86\xEB\x8A\x94 \xEC\x9D\xB8\xED\x84\xB0\xED\x8E\x98\xEC\x9D\xB4\xEC\x8A\xA4",
    // the last is "알 수 없는 인터페이스", Korean for "unknown interface"
};
constexpr std::array<std::string_view, 3> SHEET_MISSING_NEEDLES = {"invalid index", "subscript out of range",
                                                                   "800a03ec"};

// Membership of the busy and gone sets; each set holds the signed values and
// their 32-bit unsigned forms. A cancelled call counts as gone.
bool in_busy_hresults(long long code);
bool in_gone_hresults(long long code);

// The HRESULT an error carries, if any.
std::optional<long long> hresult_from_exc(const std::exception& exc);
}  // namespace detail

// Any failure of the Excel bridge; its message is the whole report.
class ExcelBridgeError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Excel, or the configured workbook, is gone or not open.
class ExcelDisconnected : public ExcelBridgeError {
public:
    using ExcelBridgeError::ExcelBridgeError;
};

// The caller's stop check fired before an Excel call ("Stop flag set").
// Not a bridge failure: handlers of ExcelBridgeError do not catch it.
class StopRequested : public Error {
public:
    using Error::Error;
};

// The caller's quote deadline passed while waiting for recalculation.
// Carries no message. Not a bridge failure either.
class QuoteTooSlow : public Error {
public:
    QuoteTooSlow() : Error("") {}
};

// A cell value as Range.Value gives it.
using CellValue = platform::Variant;

// Excel's error values: CVErr code (signed) -> name.
struct CvError {
    long long code;
    std::string_view name;
};
constexpr std::array<CvError, 7> EXCEL_CV_ERRORS = {{
    {-2146826288, "#NULL!"},
    {-2146826281, "#DIV/0!"},
    {-2146826273, "#VALUE!"},
    {-2146826265, "#REF!"},
    {-2146826259, "#NAME?"},
    {-2146826252, "#NUM!"},
    {-2146826246, "#N/A"},
}};

// True when the error means Excel is busy and the same call may succeed if repeated.
bool is_excel_busy(const std::exception& exc);
// True when the error means Excel or the workbook is no longer reachable.
bool is_excel_gone(const std::exception& exc);

// The Excel error name ("#N/A", ...) a cell value stands for, if any.
std::optional<std::string> excel_cv_error_name(const CellValue& value);

// A cell value as a number, or ExcelBridgeError naming why it is none. An
// error value (VT_ERROR) is never a number, even outside the seven named ones.
double to_float(const CellValue& value);

namespace detail {
// to_float, absent where it raises ExcelBridgeError.
std::optional<double> try_float(const CellValue& value);
}  // namespace detail

// Raises ExcelBridgeError unless the Application's Calculation is automatic.
void assert_calculation_automatic(platform::Dispatch& app);

// ---- value helpers shared by the bridge ----

// The plain text of a value as messages and listings show it: "None" for an
// empty value, "True"/"False", integers in decimal, floats as number text,
// texts unchanged, error codes as their integer, dates as
// "YYYY-MM-DD HH:MM:SS", currency amounts in decimal.
std::string value_text(const CellValue& value);
// Like value_text, but a text is written as a quoted literal.
std::string value_repr(const CellValue& value);
// The value as an integer the way int() takes it; qv::ValueError otherwise.
long long value_to_int(const CellValue& value);
// The value's truth: empty, false, 0, 0.0 and "" are false.
bool value_truthy(const CellValue& value);
// The automation object a value holds; qv::ValueError when it holds none.
platform::DispatchPtr value_object(const CellValue& value);

}  // namespace qv::excel
