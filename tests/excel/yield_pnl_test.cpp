// Writing the quoted yield and reading the P&L back.

#include "excel_fixture.h"

namespace qv::excel::testing {
namespace {

class ExcelYieldPnl : public ExcelFixture {
protected:
    std::unique_ptr<ExcelBridge> connected(double timeout = 10.0) {
        auto b = bridge("C:\\Deals\\Book.xlsx", "Sheet1", timeout);
        b->connect();
        excel.clear_journal();
        log->lines.clear();
        return b;
    }
    std::string timeout_message(ExcelBridge& b, double yield = 3.5) {
        return message_of<ExcelBridgeError>([&] { b.write_yield_read_pnl("A1", "B1", yield); });
    }
};

TEST_F(ExcelYieldPnl, WritesWaitsAndReadsInOrder) {
    auto b = connected();
    auto [pnl, baseline] = b->write_yield_read_pnl("A1", "B1", 3.5);
    EXPECT_EQ(pnl, 500.0);
    EXPECT_EQ(baseline, 0.0);
    EXPECT_EQ(excel.journal(), (std::vector<std::string>{
                                   "Worksheet.Range(A1)", "Range(A1).Value",          // old input
                                   "Worksheet.Range(B1)", "Range(B1).Value",          // baseline
                                   "Worksheet.Range(A1)", "Range(A1).Value=",         // write
                                   "Worksheet.Range(A1)", "Range(A1).Value",          // read-back
                                   "Application.CalculationState",                    // first poll
                                   "Worksheet.Range(B1)", "Range(B1).Value",          // the P&L
                               }));
    EXPECT_EQ(sheet.value("A1"), Variant(3.5));
    EXPECT_EQ(clock.sleeps(), 0);  // ready at the first poll: no pause
    EXPECT_EQ(log->lines, (std::vector<std::string>{"INFO EXCEL_WRITE | A1=3.5", "INFO PNL | B1=500.0 baseline=0.0"}));
}

TEST_F(ExcelYieldPnl, WaitsForRecalculationOnTheClock) {
    app.recalc_seconds = 0.12;
    auto b = connected();
    auto [pnl, baseline] = b->write_yield_read_pnl("A1", "B1", 3.25);
    EXPECT_EQ(pnl, 250.0);
    EXPECT_EQ(excel.count("Application.CalculationState"), 4);  // 0, 0.05, 0.10 busy; 0.15 done
    EXPECT_EQ(excel.count("Range(B1).Value"), 2);              // baseline and the one done poll
    EXPECT_EQ(clock.sleeps(), 3);
    EXPECT_DOUBLE_EQ(clock.slept(), 0.15);
}

TEST_F(ExcelYieldPnl, ConnectsOnDemand) {
    auto b = bridge();
    EXPECT_EQ(b->write_yield_read_pnl("A1", "B1", 3.5).first, 500.0);
    EXPECT_TRUE(b->connected());
}

TEST_F(ExcelYieldPnl, StaleOutputIsRefusedAtOnce) {
    app.calculation = -4135;  // a write no longer recalculates
    auto b = connected();
    EXPECT_EQ(timeout_message(*b), "Output unchanged after input write; possible stale calculation");
    EXPECT_EQ(excel.count("Application.CalculationState"), 1);
    EXPECT_EQ(sheet.value("A1"), Variant(3.5));  // the write is never undone
}

TEST_F(ExcelYieldPnl, UnchangedOutputIsFineWhenTheStaleTestDoesNotApply) {
    app.calculation = -4135;
    auto b = connected();
    // The input already holds the yield.
    EXPECT_EQ(b->write_yield_read_pnl("A1", "B1", 3.0), (std::pair<double, std::optional<double>>{0.0, 0.0}));
    // The old input was no number.
    sheet.set("A1", Variant("n/a"));
    EXPECT_EQ(b->write_yield_read_pnl("A1", "B1", 3.5), (std::pair<double, std::optional<double>>{0.0, 0.0}));
}

TEST_F(ExcelYieldPnl, NonNumericBaselineIsAbsent) {
    sheet.set_formula("B1", [](const sim::SimSheet& s) {
        return s.number("A1") == 3.0 ? Variant(platform::ErrorCode{-2146826246}) : pnl_of(s);
    });
    auto b = connected();
    auto [pnl, baseline] = b->write_yield_read_pnl("A1", "B1", 4.0);
    EXPECT_EQ(pnl, 1000.0);
    EXPECT_EQ(baseline, std::nullopt);
    EXPECT_EQ(log->lines.back(), "INFO PNL | B1=1000.0 baseline=None");
}

TEST_F(ExcelYieldPnl, ReadBackTolerance) {
    auto b = connected();
    sheet.on_write("A1", [](const Variant& v) { return Variant(v.as_double() + 1e-9); });
    EXPECT_NO_THROW(b->write_yield_read_pnl("A1", "B1", 0.0));  // off by exactly the tolerance
    sheet.on_write("A1", [](const Variant& v) { return Variant(v.as_double() + 2e-9); });
    EXPECT_EQ(timeout_message(*b, 0.0), "Input read-back mismatch cell=A1 wrote=0.0 read=2e-09");
    sheet.on_write("A1", [](const Variant&) { return Variant(); });
    EXPECT_EQ(timeout_message(*b), "Excel cell value is empty/None");
}

TEST_F(ExcelYieldPnl, TimeOutMessagesNameWhatWasSeen) {
    struct Case {
        const char* label;
        std::function<void()> arrange;
        double timeout;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"never done", [&] { app.recalc_seconds = 1e6; }, 0.2,
         "B1 not numeric after 0.2s (CalculationState=1, CalculationState=1, value=None)"},
        {"default time-out", [&] { app.recalc_seconds = 1e6; }, 10.0,
         "B1 not numeric after 10.0s (CalculationState=1, CalculationState=1, value=None)"},
        {"#N/A", [&] { sheet.set_formula("B1", [](const sim::SimSheet&) { return Variant(platform::ErrorCode{-2146826246}); }); },
         0.1, "B1 not numeric after 0.1s (#N/A, CalculationState=0, value=-2146826246)"},
        {"#GETTING_DATA is waited out, never taken for a P&L",
         [&] { sheet.set_formula("B1", [](const sim::SimSheet&) { return Variant(platform::ErrorCode{-2146826245}); }); },
         0.1, "B1 not numeric after 0.1s (Excel cell is error -2146826245, CalculationState=0, value=-2146826245)"},
        {"blank text", [&] { sheet.set_formula("B1", [](const sim::SimSheet&) { return Variant(" , "); }); }, 0.1,
         "B1 not numeric after 0.1s (Excel cell value is blank, CalculationState=0, value=' , ')"},
        {"empty", [&] { sheet.set_formula("B1", [](const sim::SimSheet&) { return Variant(); }); }, 0.0,
         "B1 not numeric after 0.0s (Excel cell value is empty/None, CalculationState=0, value=None)"},
    };
    for (const auto& c : cases) {
        app.recalc_seconds = 0.0;
        sheet.set("A1", 3.0);
        sheet.set_formula("B1", pnl_of);
        c.arrange();
        auto b = connected(c.timeout);
        double start = clock.monotonic();
        EXPECT_EQ(timeout_message(*b), c.message) << c.label;
        EXPECT_GE(clock.monotonic() - start, c.timeout - 1e-9) << c.label;
        EXPECT_LT(clock.monotonic() - start, c.timeout + 0.05 + 1e-9) << c.label;
        if (c.timeout == 0.0) {
            EXPECT_EQ(excel.count("Application.CalculationState"), 1) << c.label;
        }
        EXPECT_TRUE(b->connected()) << c.label;
    }
}

TEST_F(ExcelYieldPnl, PassedQuoteDeadlineStopsBeforeTheFirstPoll) {
    auto b = connected();
    EXPECT_THROW(b->write_yield_read_pnl("A1", "B1", 3.5, clock.monotonic()), QuoteTooSlow);
    EXPECT_EQ(excel.count("Range(A1).Value="), 1);
    EXPECT_EQ(excel.count("Range(A1).Value"), 2);
    EXPECT_EQ(excel.count("Application.CalculationState"), 0);
    EXPECT_EQ(sheet.value("A1"), Variant(3.5));
}

TEST_F(ExcelYieldPnl, QuoteDeadlineDuringTheWait) {
    app.recalc_seconds = 5.0;
    auto b = connected();
    const double deadline = clock.monotonic() + 0.12;
    EXPECT_THROW(b->write_yield_read_pnl("A1", "B1", 3.5, deadline), QuoteTooSlow);
    EXPECT_EQ(excel.count("Application.CalculationState"), 3);  // 0, 0.05, 0.10; 0.15 is past it
    EXPECT_GE(clock.monotonic(), deadline);
}

TEST_F(ExcelYieldPnl, StopRequestDuringTheWait) {
    app.recalc_seconds = 5.0;
    auto b = connected();
    int checks = 0;
    b->set_stop_check([&] { return ++checks > 6; });  // 4 calls before the wait, then 2 polls
    EXPECT_EQ(message_of<StopRequested>([&] { b->write_yield_read_pnl("A1", "B1", 3.5); }), "Stop flag set");
    EXPECT_EQ(excel.count("Application.CalculationState"), 2);
    EXPECT_EQ(sheet.value("A1"), Variant(3.5));
}

TEST_F(ExcelYieldPnl, FailuresWhileWaiting) {
    auto b = connected();
    excel.fail("Application.CalculationState", errs::type_mismatch(), 1);
    EXPECT_EQ(timeout_message(*b), "Failed to read Excel CalculationState: Type mismatch. (0x80020005)");

    excel.fail("Application.CalculationState", errs::call_rejected(), -1);
    EXPECT_EQ(timeout_message(*b), "Excel busy after 50 retries: Call was rejected by callee. (0x80010001)");
    excel.clear_faults();

    excel.fail("Application.CalculationState", errs::object_disconnected(), 1);
    EXPECT_EQ(message_of<ExcelDisconnected>([&] { b->write_yield_read_pnl("A1", "B1", 3.5); }),
              "Workbook 'C:\\Deals\\Book.xlsx' is not open in Excel");
    EXPECT_FALSE(b->connected());

}

TEST_F(ExcelYieldPnl, BaselineReadFailuresPropagate) {
    auto b = connected();
    excel.fail("Range(B1).Value", errs::server_unavailable(), 1);
    EXPECT_THROW(b->write_yield_read_pnl("A1", "B1", 3.5), ExcelDisconnected);
    EXPECT_EQ(sheet.value("A1"), Variant(3.0));  // nothing written
    excel.fail("Range(B1).Value", errs::excel_exception("Application-defined or object-defined error"), 1);
    EXPECT_EQ(message_of<platform::ComError>([&] { b->write_yield_read_pnl("A1", "B1", 3.5); }),
              "Exception occurred. (0x80020009): Microsoft Excel: Application-defined or object-defined error "
              "(0x800a03ec)");
    EXPECT_EQ(sheet.value("A1"), Variant(3.0));
}

}  // namespace
}  // namespace qv::excel::testing
