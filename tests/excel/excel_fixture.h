#pragma once
// A scripted Excel with the trader's workbook open: one visible instance
// (window 101) holding "C:\Deals\Book.xlsx" with "Sheet1", where A1 takes the
// yield and B1 holds a P&L formula of it, on a virtual clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/logger.h"
#include "excel/excel.h"
#include "platform/sim/sim_excel.h"

namespace qv::excel::testing {

namespace sim = qv::platform::sim;
namespace errs = qv::platform::sim::excel_errors;
using platform::Variant;

// P&L of the test workbook: 1000 per yield point above 3.0.
inline Variant pnl_of(const sim::SimSheet& s) { return Variant((s.number("A1") - 3.0) * 1000.0); }

// Collects the logger's records.
class CapturedLog : public core::LogHandler {
public:
    void handle(const core::LogRecord& r) override { lines.push_back(core::level_name(r.level) + " " + r.message); }
    std::vector<std::string> lines;
};

class ExcelFixture : public ::testing::Test {
protected:
    ExcelFixture()
        : excel(clock),
          app(excel.add_app(101)),
          book(app.add_workbook("Book.xlsx", "C:\\Deals\\Book.xlsx")),
          sheet(book.add_sheet("Sheet1")) {
        book.add_sheet("Other");
        sheet.set("A1", 3.0);
        sheet.set_formula("B1", pnl_of);
        core::detail::reset_logging();
        core::get_logger().add_handler(log);
        core::get_logger().set_propagate(false);
        core::get_logger().set_level(core::LEVEL_INFO);
    }
    ~ExcelFixture() override { core::detail::reset_logging(); }

    std::unique_ptr<ExcelBridge> bridge(const std::string& workbook = "C:\\Deals\\Book.xlsx",
                                        const std::string& sheet_name = "Sheet1", double timeout = 10.0) {
        auto b = std::make_unique<ExcelBridge>(&excel, clock, workbook, sheet_name, timeout);
        b->set_path_context(PathContext{"C:\\Users\\kim\\Documents", std::string("C:\\Users\\kim")});
        return b;
    }

    VirtualClock clock;
    sim::SimExcel excel;
    sim::SimApp& app;
    sim::SimWorkbook& book;
    sim::SimSheet& sheet;
    std::shared_ptr<CapturedLog> log = std::make_shared<CapturedLog>();
};

// The message of the exception `fn` throws as E; fails the test otherwise.
template <class E, class Fn>
std::string message_of(Fn&& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "expected an exception";
    return {};
}

}  // namespace qv::excel::testing
