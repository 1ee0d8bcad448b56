#include "excel/bridge.h"

#include <cmath>

#include "base/number.h"
#include "base/repr.h"
#include "base/text.h"
#include "core/logger.h"

namespace qv::excel {

namespace {

std::string stripped(const std::string& s) {
    try {
        return strip(s);
    } catch (const std::exception&) {
        return s;
    }
}

bool text_has_sheet_missing_needle(const std::exception& e) {
    std::string text;
    try {
        text = lower(e.what());
    } catch (const std::exception&) {
        text = e.what();
    }
    for (auto needle : detail::SHEET_MISSING_NEEDLES)
        if (text.find(needle) != std::string::npos) return true;
    return false;
}

// mode != -4105 the way a dynamic language compares a number with an integer.
bool is_automatic(const CellValue& mode) {
    switch (mode.kind()) {
        case platform::Variant::Kind::Int: return mode.as_int() == XL_CALCULATION_AUTOMATIC;
        case platform::Variant::Kind::Double: return mode.as_double() == static_cast<double>(XL_CALCULATION_AUTOMATIC);
        default: return false;
    }
}

}  // namespace

ExcelBridge::ExcelBridge(platform::Automation* automation, Clock& clock, const std::string& workbook_name_,
                         const std::string& sheet_name_, double calc_wait_timeout_seconds_)
    : workbook_name(stripped(workbook_name_)),
      sheet_name(stripped(sheet_name_)),
      calc_wait_timeout_seconds(calc_wait_timeout_seconds_),
      automation_(automation),
      clock_(clock) {
    // A call that the automation layer's bound cut short (a hung Excel) is
    // logged with the way the runtime took the cancellation.
    if (automation_)
        automation_->set_cancel_report(
            [](const std::string& line) { core::get_logger().warning("EXCEL_CALL_CANCELLED | %s", line); });
}

ExcelBridge::~ExcelBridge() {
    try {
        close();
    } catch (...) {
        // close() reports its own failures; nothing may leave a destructor
    }
}

void ExcelBridge::raise_busy(const std::string& last, std::exception_ptr cause) {
    throw ExcelBridgeError("Excel busy after " + int_text(COM_BUSY_RETRY_COUNT) + " retries: " + last, cause);
}

void ExcelBridge::raise_gone(std::exception_ptr cause) {
    release_workbook();
    throw ExcelDisconnected(not_open_message(), cause);
}

platform::DispatchPtr ExcelBridge::bind_workbook() {
    return bind_open_workbook(*automation_, workbook_name, path_context_ ? &*path_context_ : nullptr);
}

platform::DispatchPtr ExcelBridge::resolve_worksheet(platform::Dispatch& wb) {
    if (!sheet_name.empty()) {
        try {
            return value_object(value_object(wb.get("Worksheets"))->call("", {sheet_name}));
        } catch (const std::exception& e) {
            auto cause = std::current_exception();
            if (is_excel_gone(e)) throw ExcelDisconnected(not_open_message(), cause);
            if (text_has_sheet_missing_needle(e)) throw ExcelBridgeError("Worksheet '" + sheet_name + "' not found", cause);
            throw ExcelBridgeError("Excel worksheet bind failed (" + qv::quoted(sheet_name) + "): " + e.what(), cause);
        }
    }
    CellValue active = wb.get("ActiveSheet");
    if (active.is_empty()) throw ExcelBridgeError("No ActiveSheet available");
    return value_object(active);
}

void ExcelBridge::connect() {
    if (connected_) return;
    if (!automation_)
        throw ExcelBridgeError("Excel automation is not available: the COM client layer could not be loaded");
    if (!com_initialized_) {
        automation_->initialize_apartment();
        com_initialized_ = true;
    }
    try {
        wb_ = call_excel([this] { return bind_workbook(); }, false);
        app_ = value_object(wb_->get("Application"));
        ws_ = resolve_worksheet(*wb_);
    } catch (const ExcelBridgeError&) {
        release_workbook();
        throw;
    } catch (const std::exception& e) {
        auto cause = std::current_exception();
        release_workbook();
        if (is_excel_gone(e)) throw ExcelDisconnected(not_open_message(), cause);
        throw ExcelBridgeError(std::string("Failed to connect to running Excel.Application: ") + e.what(), cause);
    }
    connected_ = true;
    std::string wb_label = "?";
    std::string ws_label = "?";
    try {
        wb_label = value_text(wb_->get("Name"));
    } catch (const std::exception&) {
    }
    try {
        ws_label = value_text(ws_->get("Name"));
    } catch (const std::exception&) {
    }
    core::get_logger().info("EXCEL_CONNECTED | workbook=%s sheet=%s", wb_label, ws_label);
}

void ExcelBridge::release_workbook() {
    connected_ = false;
    ws_.reset();
    wb_.reset();
    app_.reset();
}

void ExcelBridge::ensure() {
    if (!connected_ || !ws_ || !app_) connect();
}

std::string ExcelBridge::read_cell_text(const std::string& addr) {
    ensure();
    platform::DispatchPtr ws = ws_;
    CellValue v = call_excel([&] { return value_object(ws->call("Range", {addr}))->get("Value"); });
    if (v.is_empty()) return "";
    return stripped(value_text(v));
}

void ExcelBridge::require_automatic_calculation() {
    ensure();
    platform::DispatchPtr app = app_;
    CellValue mode = call_excel([&] { return app->get("Calculation"); }, false);
    if (!is_automatic(mode))
        throw ExcelBridgeError("Excel Calculation must be Automatic (preflight), got " + value_text(mode));
}

void ExcelBridge::close() {
    release_workbook();
    if (com_initialized_) {
        try {
            automation_->uninitialize_apartment();
        } catch (const std::exception& e) {
            core::get_logger().error("Excel CoUninitialize failed: %s", std::string(e.what()));
        }
        com_initialized_ = false;
    }
}

std::pair<double, std::optional<double>> ExcelBridge::write_yield_read_pnl(const std::string& input_cell,
                                                                          const std::string& pnl_cell,
                                                                          double yield_value,
                                                                          std::optional<double> quote_deadline) {
    ensure();
    platform::DispatchPtr app = app_;
    platform::DispatchPtr ws = ws_;
    auto read_cell = [&](const std::string& addr) {
        return call_excel([&] { return value_object(ws->call("Range", {addr}))->get("Value"); });
    };

    const double target = yield_value;
    const std::optional<double> old_input = detail::try_float(read_cell(input_cell));
    const std::optional<double> old_output = detail::try_float(read_cell(pnl_cell));
    call_excel([&] { value_object(ws->call("Range", {input_cell}))->put("Value", target); });
    core::get_logger().info("EXCEL_WRITE | %s=%s", input_cell, yield_value);

    const double written = to_float(read_cell(input_cell));
    if (std::fabs(written - target) > detail::FLOAT_EPS)
        throw ExcelBridgeError("Input read-back mismatch cell=" + input_cell + " wrote=" + float_text(target) +
                               " read=" + float_text(written));

    const double deadline = clock_.monotonic() + calc_wait_timeout_seconds;
    std::string last_detail = "pending";
    CellValue last_raw;
    long long state = 0;
    while (true) {
        if (quote_deadline && clock_.monotonic() >= *quote_deadline) throw QuoteTooSlow();
        try {
            state = value_to_int(call_excel([&] { return app->get("CalculationState"); }));
        } catch (const StopRequested&) {
            throw;
        } catch (const ExcelBridgeError&) {
            throw;
        } catch (const std::exception& e) {
            throw ExcelBridgeError(std::string("Failed to read Excel CalculationState: ") + e.what(),
                                   std::current_exception());
        }
        if (state != XL_DONE) {
            last_detail = "CalculationState=" + int_text(state);
        } else {
            last_raw = read_cell(pnl_cell);
            if (auto err = excel_cv_error_name(last_raw)) {
                last_detail = *err;
            } else {
                std::optional<double> pnl;
                try {
                    pnl = to_float(last_raw);
                } catch (const ExcelBridgeError& e) {
                    last_detail = e.what();
                }
                if (pnl) {
                    if (old_input && std::fabs(*old_input - target) > detail::FLOAT_EPS && old_output &&
                        std::fabs(*pnl - *old_output) <= detail::FLOAT_EPS)
                        throw ExcelBridgeError("Output unchanged after input write; possible stale calculation");
                    core::get_logger().info("PNL | %s=%s baseline=%s", pnl_cell, *pnl,
                                            old_output ? Json(*old_output) : Json(nullptr));
                    return {*pnl, old_output};
                }
            }
        }
        if (clock_.monotonic() >= deadline)
            throw ExcelBridgeError(pnl_cell + " not numeric after " + fixed_text(calc_wait_timeout_seconds, 1) +
                                   "s (" + last_detail + ", CalculationState=" + int_text(state) +
                                   ", value=" + value_repr(last_raw) + ")");
        clock_.sleep(CALC_POLL_INTERVAL_SECONDS);
    }
}

}  // namespace qv::excel
