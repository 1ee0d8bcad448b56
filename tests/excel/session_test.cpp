// The COM session: the guarded call, connecting, worksheet resolution, cell
// texts, the calculation-mode check and closing.

#include "excel_fixture.h"

namespace qv::excel::testing {
namespace {

class ExcelSession : public ExcelFixture {};

TEST_F(ExcelSession, BusyOnEveryAttemptGivesUpAfterFiftyWithPauses) {
    auto b = bridge();
    b->connect();
    excel.clear_journal();
    excel.fail("Range.Value", errs::call_rejected(), -1);
    double start = clock.monotonic();
    int sleeps_before = clock.sleeps();
    EXPECT_EQ(message_of<ExcelBridgeError>([&] { b->read_cell_text("A1"); }),
              "Excel busy after 50 retries: Call was rejected by callee. (0x80010001)");
    EXPECT_EQ(excel.count("Range(A1).Value"), 50);
    EXPECT_EQ(clock.sleeps() - sleeps_before, 50);  // the last attempt is followed by a pause too
    EXPECT_NEAR(clock.monotonic() - start, 5.0, 1e-9);
    EXPECT_TRUE(b->connected());  // busy is no reason to let go
}

TEST_F(ExcelSession, BusyTwiceThenAnswers) {
    auto b = bridge();
    b->connect();
    excel.fail("Range(A1).Value", errs::retry_later(), 2);
    int sleeps_before = clock.sleeps();
    EXPECT_EQ(b->read_cell_text("A1"), "3.0");
    EXPECT_EQ(clock.sleeps() - sleeps_before, 2);
    EXPECT_DOUBLE_EQ(clock.slept(), 0.2);
}

TEST_F(ExcelSession, GoneErrorReleasesAndReportsTheWorkbook) {
    struct Case {
        const char* label;
        platform::AutomationError error;
    };
    const std::vector<Case> cases = {
        {"server unavailable", errs::server_unavailable()},
        {"disconnected", errs::object_disconnected()},
        {"Korean unknown interface", errs::unknown_interface_ko()},
        {"hung call cut short", errs::call_canceled()},
        {"hung call cut short by CoCancelCall",
         platform::AutomationError(0x8007071ALL, "The remote procedure call was cancelled.")},
    };
    for (const auto& c : cases) {
        auto b = bridge("  C:\\Deals\\Book.xlsx ");
        b->connect();
        excel.fail("Range.Value", c.error, 1);
        int sleeps_before = clock.sleeps();
        try {
            b->read_cell_text("A1");
            ADD_FAILURE() << c.label;
        } catch (const ExcelDisconnected& e) {
            EXPECT_EQ(std::string(e.what()), "Workbook 'C:\\Deals\\Book.xlsx' is not open in Excel") << c.label;
            EXPECT_TRUE(e.cause()) << c.label;
        }
        EXPECT_EQ(clock.sleeps(), sleeps_before) << c.label;
        EXPECT_FALSE(b->connected());
        EXPECT_EQ(b->app(), nullptr);
        EXPECT_EQ(b->wb(), nullptr);
        EXPECT_EQ(b->ws(), nullptr);
        EXPECT_TRUE(b->com_initialized());
        // The next call binds again.
        EXPECT_EQ(b->read_cell_text("A1"), "3.0") << c.label;
        EXPECT_TRUE(b->connected());
    }
}

TEST_F(ExcelSession, ExcelGoneForGoodAfterDisconnect) {
    auto b = bridge();
    b->connect();
    app.disconnect(errs::server_unavailable());
    EXPECT_THROW(b->read_cell_text("B1"), ExcelDisconnected);
    EXPECT_EQ(message_of<ExcelDisconnected>([&] { b->read_cell_text("B1"); }),
              "Workbook 'C:\\Deals\\Book.xlsx' is not open in Excel");
    EXPECT_FALSE(b->connected());
}

TEST_F(ExcelSession, OtherErrorsPassUnchangedAndKeepTheSession) {
    auto b = bridge();
    b->connect();
    EXPECT_EQ(message_of<platform::ComError>([&] { b->read_cell_text("NOT A CELL"); }),
              "Exception occurred. (0x80020009): Microsoft Excel: Unable to get the Range property of the "
              "Worksheet class (0x800a03ec)");
    EXPECT_TRUE(b->connected());
}

TEST_F(ExcelSession, StopCheckRunsBeforeEveryGuardedAttempt) {
    auto b = bridge();
    b->connect();
    int asked = 0;
    b->set_stop_check([&] { return ++asked >= 3; });
    excel.fail("Range.Value", errs::call_rejected(), -1);
    excel.clear_journal();
    EXPECT_EQ(message_of<StopRequested>([&] { b->read_cell_text("A1"); }), "Stop flag set");
    EXPECT_EQ(excel.count("Range(A1).Value"), 2);  // the third check stopped before the third attempt
    // Calls made without the stop check never ask it.
    asked = 0;
    b->set_stop_check([&] {
        ++asked;
        return true;
    });
    excel.clear_faults();
    EXPECT_NO_THROW(b->require_automatic_calculation());
    b->release_workbook();
    EXPECT_NO_THROW(b->connect());
    EXPECT_EQ(asked, 0);
    // The callback's own failure propagates.
    b->set_stop_check([]() -> bool { throw std::runtime_error("flag unreadable"); });
    EXPECT_EQ(message_of<std::runtime_error>([&] { b->read_cell_text("A1"); }), "flag unreadable");
    b->set_stop_check(nullptr);
    EXPECT_EQ(b->read_cell_text("A1"), "3.0");
}

TEST_F(ExcelSession, ConnectBindsOnceAndLogs) {
    auto b = bridge();
    b->connect();
    EXPECT_TRUE(b->connected());
    EXPECT_EQ(value_text(b->ws()->get("Name")), "Sheet1");
    EXPECT_EQ(log->lines, std::vector<std::string>{"INFO EXCEL_CONNECTED | workbook=Book.xlsx sheet=Sheet1"});
    excel.clear_journal();
    b->connect();
    EXPECT_TRUE(excel.journal().empty());
    EXPECT_EQ(log->lines.size(), 1u);
}

TEST_F(ExcelSession, ApartmentEnteredOncePerSessionUntilClosed) {
    // Held: entries not yet left. Binding leaves again what it enters.
    auto held = [&] { return excel.apartment_inits - excel.apartment_uninits; };
    auto b = bridge();
    b->connect();
    EXPECT_EQ(held(), 1);
    b->release_workbook();
    b->connect();
    EXPECT_EQ(held(), 1);
    b->close();
    EXPECT_EQ(held(), 0);
    EXPECT_FALSE(b->com_initialized());
    const int uninits = excel.apartment_uninits;
    b->close();
    EXPECT_EQ(excel.apartment_uninits, uninits);
    b->connect();
    EXPECT_EQ(held(), 1);

    auto never = bridge();
    never->close();
    EXPECT_EQ(held(), 1);
}

TEST_F(ExcelSession, ASessionEndedWithoutCloseLeavesTheApartment) {
    // Held: entries not yet left (binding leaves again what it enters).
    auto held = [&] { return excel.apartment_inits - excel.apartment_uninits; };
    // Released only, as a one-off check's session is: the apartment the
    // session entered is left when the session ends.
    {
        auto b = bridge();
        b->connect();
        b->release_workbook();
        EXPECT_EQ(held(), 1);
    }
    EXPECT_EQ(held(), 0);

    // Closed first, or never connected: nothing is left twice.
    {
        auto b = bridge();
        b->connect();
        b->close();
        auto never = bridge();
    }
    EXPECT_EQ(held(), 0);

    // A failure to leave is logged, never raised from the end of the session.
    {
        auto b = bridge();
        b->connect();
        excel.uninit_error = errs::retry_later();
    }
    EXPECT_EQ(held(), 0);
    EXPECT_EQ(log->lines.back(),
              "ERROR Excel CoUninitialize failed: The message filter indicated that the application is busy. "
              "(0x8001010a)");
}

TEST_F(ExcelSession, FailedUninitializeIsLoggedNotRaised) {
    auto b = bridge();
    b->connect();
    excel.uninit_error = errs::retry_later();
    EXPECT_NO_THROW(b->close());
    EXPECT_FALSE(b->com_initialized());
    EXPECT_EQ(log->lines.back(),
              "ERROR Excel CoUninitialize failed: The message filter indicated that the application is busy. "
              "(0x8001010a)");
}

TEST_F(ExcelSession, MissingAutomationLayer) {
    ExcelBridge b(nullptr, clock, "C:\\Deals\\Book.xlsx", "Sheet1");
    EXPECT_THROW(b.connect(), ExcelBridgeError);
    EXPECT_FALSE(b.com_initialized());
}

TEST_F(ExcelSession, ConnectFailuresLeaveTheSessionReleased) {
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::string workbook;
        std::string sheet;
        std::string message;
        bool disconnected;
    };
    const std::vector<Case> cases = {
        {"empty path", [] {}, "  ", "Sheet1", "Workbook path is empty", true},
        {"not open", [] {}, "C:\\Deals\\Nope.xlsx", "Sheet1", "Workbook 'C:\\Deals\\Nope.xlsx' is not open in Excel",
         true},
        {"missing sheet", [] {}, "C:\\Deals\\Book.xlsx", "Nope", "Worksheet 'Nope' not found", false},
        {"sheet deleted", [&] { book.delete_sheet("Other"); }, "C:\\Deals\\Book.xlsx", "Other",
         "Worksheet 'Other' not found", false},
        {"sheet lookup reports 800a03ec",
         [&] { excel.fail("Worksheets", errs::excel_exception("Unable to get the Worksheets property"), 1); },
         "C:\\Deals\\Book.xlsx", "Sheet1", "Worksheet 'Sheet1' not found", false},
        {"sheet lookup fails otherwise", [&] { excel.fail("Worksheets", errs::type_mismatch(), 1); },
         "C:\\Deals\\Book.xlsx", "it's", "Excel worksheet bind failed (\"it's\"): Type mismatch. (0x80020005)",
         false},
        {"sheet lookup gone", [&] { excel.fail("Worksheets", errs::object_disconnected(), 1); },
         "C:\\Deals\\Book.xlsx", "Sheet1", "Workbook 'C:\\Deals\\Book.xlsx' is not open in Excel", true},
        {"no active sheet", [&] { book.clear_active_sheet(); }, "C:\\Deals\\Book.xlsx", "", "No ActiveSheet available",
         false},
        {"Application read gone", [&] { excel.fail("Workbook.Application", errs::server_unavailable(), 1); },
         "C:\\Deals\\Book.xlsx", "Sheet1", "Workbook 'C:\\Deals\\Book.xlsx' is not open in Excel", true},
        {"Application read fails otherwise", [&] { excel.fail("Workbook.Application", errs::type_mismatch(), 1); },
         "C:\\Deals\\Book.xlsx", "Sheet1",
         "Failed to connect to running Excel.Application: Type mismatch. (0x80020005)", false},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto b = bridge(c.workbook, c.sheet);
        try {
            b->connect();
            ADD_FAILURE() << c.label;
        } catch (const ExcelBridgeError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.label;
            EXPECT_EQ(dynamic_cast<const ExcelDisconnected*>(&e) != nullptr, c.disconnected) << c.label;
        }
        EXPECT_FALSE(b->connected()) << c.label;
        EXPECT_EQ(b->wb(), nullptr) << c.label;
        EXPECT_EQ(b->app(), nullptr) << c.label;
        EXPECT_TRUE(b->com_initialized()) << c.label;
        excel.clear_faults();
    }
}

TEST_F(ExcelSession, EmptySheetNameBindsTheActiveSheet) {
    book.set_active_sheet("Other");
    auto b = bridge("C:\\Deals\\Book.xlsx", "   ");
    EXPECT_EQ(b->sheet_name, "");
    b->connect();
    EXPECT_EQ(value_text(b->ws()->get("Name")), "Other");
}

TEST_F(ExcelSession, UnreadableNamesShowAsQuestionMarks) {
    excel.fail("Worksheet.Name", errs::call_rejected(), 1);
    auto b = bridge();
    b->connect();
    EXPECT_TRUE(b->connected());
    EXPECT_EQ(log->lines, std::vector<std::string>{"INFO EXCEL_CONNECTED | workbook=Book.xlsx sheet=?"});
}

TEST_F(ExcelSession, CellTexts) {
    sheet.set("C1", Variant("  spaced text \t"));
    sheet.set("C2", 80);
    sheet.set("C3", Variant(true));
    sheet.set("C4", Variant(platform::ErrorCode{-2146826246}));
    auto b = bridge();
    EXPECT_EQ(b->read_cell_text("C1"), "spaced text");  // connects on demand
    EXPECT_EQ(b->read_cell_text("C2"), "80.0");
    EXPECT_EQ(b->read_cell_text("C3"), "True");
    EXPECT_EQ(b->read_cell_text("C4"), "-2146826246");
    EXPECT_EQ(b->read_cell_text("Z9"), "");
}

TEST_F(ExcelSession, CalculationModeMustBeAutomatic) {
    auto b = bridge();
    EXPECT_NO_THROW(b->require_automatic_calculation());
    app.calculation = -4135;
    EXPECT_EQ(message_of<ExcelBridgeError>([&] { b->require_automatic_calculation(); }),
              "Excel Calculation must be Automatic (preflight), got -4135");
}

}  // namespace
}  // namespace qv::excel::testing
