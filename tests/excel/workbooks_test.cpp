// Finding Excel instances, listing their workbooks and binding the
// configured one.

#include "excel_fixture.h"

namespace qv::excel::testing {
namespace {

const PathContext kCtx{"C:\\Users\\kim\\Documents", std::string("C:\\Users\\kim")};

TEST(ExcelWorkbookPaths, MatchRules) {
    struct Case {
        const char* config;
        const char* full_name;
        bool match;
    };
    const std::vector<Case> cases = {
        {"C:/Deals/Book.XLSX", "C:\\Deals\\Book.xlsx", true},
        {"  C:\\Deals\\Book.xlsx  ", "C:\\Deals\\Book.xlsx", true},
        {"Book1", "Book1", true},                                      // unsaved workbook
        {"Book.xlsx", "C:\\Deals\\Book.xlsx", false},                  // Name is never compared
        {"Book.xlsx", "C:\\Users\\kim\\Documents\\Book.xlsx", true},   // relative to the current folder
        {"..\\Book.xlsx", "C:\\Users\\kim\\Book.xlsx", true},
        {"~/Deals/Book.xlsx", "C:\\Users\\kim\\Deals\\Book.xlsx", true},
        {"~", "C:\\Users\\kim", true},
        {"C:\\Deals\\.\\sub\\..\\Book.xlsx", "c:\\deals\\book.xlsx", true},
        {"C:\\Deals\\\\Book.xlsx", "C:\\Deals\\Book.xlsx", true},
        {"\\Deals\\Book.xlsx", "C:\\Deals\\Book.xlsx", true},         // rooted on the current drive
        {"C:\\Deals\\Book.xlsx", "D:\\Deals\\Book.xlsx", false},
        {"", "C:\\Deals\\Book.xlsx", false},
        {"   ", "", false},
        {"C:\\Deals\\Book.xlsx", "  ", false},
        // Network and URL-like paths are compared as written, never completed.
        {"\\\\srv\\share\\Book.xlsx", "//SRV/share/Book.xlsx", true},
        {"\\\\srv\\share\\x\\..\\Book.xlsx", "\\\\srv\\share\\Book.xlsx", false},
        {"https://d.docs.live.net/abc/Book.xlsx", "https://d.docs.live.net/abc/Book.xlsx", true},
        {"https://d.docs.live.net/abc/./Book.xlsx", "https://d.docs.live.net/abc/Book.xlsx", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(workbook_matches_open(c.config, "Book.xlsx", c.full_name, kCtx), c.match)
            << c.config << " vs " << c.full_name;
}

TEST(ExcelWorkbookPaths, NetworkPathsStayAsWritten) {
    EXPECT_EQ(detail::resolved_path_form("\\\\srv\\share\\..\\x.xlsx", kCtx), "\\\\srv\\share\\..\\x.xlsx");
    EXPECT_EQ(detail::resolved_path_form("//srv/share/x.xlsx", kCtx), "\\\\srv\\share\\x.xlsx");
    EXPECT_EQ(detail::resolved_path_form("file:///C:/x.xlsx", kCtx), "file:\\\\\\c:\\x.xlsx");
    EXPECT_EQ(detail::resolved_path_form("Deals/X.xlsx", kCtx), "c:\\users\\kim\\documents\\deals\\x.xlsx");
    PathContext homeless{"C:\\work", std::nullopt};
    EXPECT_EQ(detail::resolved_path_form("~\\x.xlsx", homeless), "c:\\work\\~\\x.xlsx");
}

TEST(ExcelWorkbookPaths, TableNamesOfExcel) {
    EXPECT_TRUE(detail::is_excel_application_rot_name("!{00024500-0000-0000-C000-000000000046}"));
    EXPECT_TRUE(detail::is_excel_application_rot_name("  !{00024500-0000-0000-c000-000000000046} "));
    EXPECT_FALSE(detail::is_excel_application_rot_name("C:\\Deals\\Book.xlsx"));
    EXPECT_FALSE(detail::is_excel_application_rot_name("   "));
}

class ExcelDiscovery : public ExcelFixture {
protected:
    std::vector<std::string> bound_full_names(const std::string& config) {
        auto wb = bind_open_workbook(excel, config, &kCtx);
        return {value_text(wb->get("FullName")), value_text(wb->get("Application").as_dispatch()->get("Hwnd"))};
    }
};

TEST_F(ExcelDiscovery, BindsTheConfiguredWorkbook) {
    app.add_workbook("Other.xlsx", "C:\\Deals\\Other.xlsx");
    EXPECT_EQ(bound_full_names("c:/deals/other.xlsx"), (std::vector<std::string>{"C:\\Deals\\Other.xlsx", "101"}));
    EXPECT_EQ(excel.apartment_inits, 1);
}

TEST_F(ExcelDiscovery, BindingFailures) {
    EXPECT_EQ(message_of<ExcelDisconnected>([&] { bind_open_workbook(excel, "  ", &kCtx); }),
              "Workbook path is empty");
    EXPECT_EQ(excel.table_walks, 0);
    EXPECT_EQ(message_of<ExcelDisconnected>([&] { bind_open_workbook(excel, " C:\\Deals\\Nope.xlsx ", &kCtx); }),
              "Workbook 'C:\\Deals\\Nope.xlsx' is not open in Excel");
    // Excel running, but no active object registered: no table walk at all.
    excel.set_active(nullptr);
    int walks = excel.table_walks;
    EXPECT_EQ(message_of<ExcelDisconnected>([&] { bind_open_workbook(excel, "C:\\Deals\\Book.xlsx", &kCtx); }),
              "Workbook 'C:\\Deals\\Book.xlsx' is not open in Excel");
    EXPECT_EQ(excel.table_walks, walks);
}

TEST_F(ExcelDiscovery, NoExcelRunning) {
    app.disconnect(errs::server_unavailable());
    EXPECT_FALSE(excel_application_running(excel));
    EXPECT_TRUE(iter_excel_applications(excel).empty());
    EXPECT_TRUE(list_visible_open_workbooks(excel).empty());
    EXPECT_EQ(message_of<ExcelDisconnected>([&] { bind_open_workbook(excel, "C:\\Deals\\Book.xlsx", &kCtx); }),
              "Workbook 'C:\\Deals\\Book.xlsx' is not open in Excel");
}

TEST_F(ExcelDiscovery, HiddenInstancesAreIgnored) {
    auto& hidden = excel.add_app(202, /*visible=*/false);
    hidden.add_workbook("Secret.xlsx", "C:\\Deals\\Secret.xlsx").add_sheet("S");
    EXPECT_THROW(bind_open_workbook(excel, "C:\\Deals\\Secret.xlsx", &kCtx), ExcelDisconnected);
    auto listing = list_visible_open_workbooks(excel);
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0].full_name, "C:\\Deals\\Book.xlsx");
    // An instance whose Visible cannot be read counts as hidden.
    excel.fail("Application.Visible", errs::call_rejected(), -1);
    EXPECT_TRUE(list_visible_open_workbooks(excel).empty());
}

TEST_F(ExcelDiscovery, SeveralInstancesFirstInScanOrderWins) {
    auto& second = excel.add_app(202);
    second.add_workbook("Book.xlsx", "c:/deals/BOOK.xlsx").add_sheet("S");
    second.add_workbook("Two.xlsx", "C:\\Deals\\Two.xlsx").add_sheet("T");
    auto apps = iter_excel_applications(excel);
    ASSERT_EQ(apps.size(), 2u);  // the active object is the first instance again: dropped
    EXPECT_EQ(bound_full_names("C:\\Deals\\Book.xlsx")[1], "101");
    EXPECT_EQ(bound_full_names("C:\\Deals\\Two.xlsx")[1], "202");
    auto listing = list_visible_open_workbooks(excel);
    ASSERT_EQ(listing.size(), 2u);  // the same file in two instances is listed once
    EXPECT_EQ(listing[0], (OpenWorkbook{"Book.xlsx", "C:\\Deals\\Book.xlsx", {"Sheet1", "Other"}}));
    EXPECT_EQ(listing[1].full_name, "C:\\Deals\\Two.xlsx");
    EXPECT_EQ(listing[0].to_dict().dump(), R"({"name":"Book.xlsx","full_name":"C:\\Deals\\Book.xlsx","sheets":["Sheet1","Other"]})");
}

TEST_F(ExcelDiscovery, ActiveObjectOnlyInstanceIsFound) {
    auto& unlisted = excel.add_app(303, true, /*register_in_table=*/false);
    unlisted.add_workbook("Late.xlsx", "C:\\Late.xlsx").add_sheet("L");
    excel.set_active(&unlisted);
    auto apps = iter_excel_applications(excel);
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(value_text(apps[1]->get("Hwnd")), "303");  // table entries first, the active object last
}

TEST_F(ExcelDiscovery, UnreadableHwndSkipsTheDuplicateCheck) {
    excel.add_table_entry(sim::EXCEL_APPLICATION_MONIKER, &app);
    excel.fail("Application.Hwnd", errs::call_rejected(), -1);
    EXPECT_EQ(iter_excel_applications(excel).size(), 3u);  // two table entries and the active object
    auto candidates = workbook_candidates_from_visible_apps(iter_excel_applications(excel));
    EXPECT_EQ(candidates.size(), 3u);
    EXPECT_EQ(list_visible_open_workbooks(excel).size(), 1u);
    EXPECT_NO_THROW(bind_open_workbook(excel, "C:\\Deals\\Book.xlsx", &kCtx));
}

TEST_F(ExcelDiscovery, TableTroubleIsSkippedQuietly) {
    auto& second = excel.add_app(202, true, false);
    second.add_workbook("Two.xlsx", "C:\\Two.xlsx");
    excel.add_table_entry("C:\\Deals\\Book.xlsx", nullptr);  // a file moniker, not Excel
    excel.add_table_entry("bad name", &second, errs::call_rejected());
    excel.add_table_entry(sim::EXCEL_APPLICATION_MONIKER, &second, std::nullopt, errs::server_unavailable());
    EXPECT_EQ(iter_excel_applications(excel).size(), 1u);
    excel.walk_error = std::make_pair(0, errs::call_rejected());
    EXPECT_EQ(iter_excel_applications(excel).size(), 1u);  // the active object is still tried
    excel.walk_error.reset();
    excel.table_error = errs::server_unavailable();
    EXPECT_EQ(iter_excel_applications(excel).size(), 1u);
}

TEST_F(ExcelDiscovery, UnreadableFullNameFailsBindingAndEmptiesListing) {
    auto& second = excel.add_app(202);
    second.add_workbook("Broken.xlsx", "C:\\Broken.xlsx");
    excel.fail("Workbook.FullName", errs::call_rejected(), -1, &second);
    EXPECT_EQ(message_of<ExcelBridgeError>([&] { bind_open_workbook(excel, "C:\\Deals\\Book.xlsx", &kCtx); }),
              "Failed to read FullName for workbook 'Broken.xlsx': Call was rejected by callee. (0x80010001)");
    EXPECT_TRUE(list_visible_open_workbooks(excel).empty());
}

TEST_F(ExcelDiscovery, UnreadableWorkbooksAndSheetsAreSkipped) {
    app.add_workbook("Second.xlsx", "C:\\Second.xlsx").add_sheet("S2");
    excel.fail("Workbook.Name", errs::call_rejected(), 1);  // the first workbook's Name
    auto candidates = workbook_candidates_from_visible_apps(iter_excel_applications(excel));
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].name, "Second.xlsx");

    excel.fail("Worksheet.Name", errs::call_rejected(), 1);
    auto listing = list_visible_open_workbooks(excel);
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_TRUE(listing[0].sheets.empty());  // names already read are dropped too
    EXPECT_EQ(listing[1].sheets, std::vector<std::string>{"S2"});

    excel.fail("Workbooks.Count", errs::call_rejected(), 1);
    EXPECT_TRUE(workbook_candidates_from_visible_apps(iter_excel_applications(excel)).empty());
}

TEST(ExcelWorkbookListing, LeavesTheCallersApartmentAsItFoundIt) {
    // The console lists workbooks on its request threads: each listing
    // leaves the apartment it entered, and a thread that was in one already
    // (a bridge connected there) stays in it.
    VirtualClock clock;
    platform::sim::SimApartments apartments;
    platform::sim::SimExcel excel(clock, &apartments);
    excel.add_app(101).add_workbook("Book.xlsx", "C:\\Deals\\Book.xlsx").add_sheet("Sheet1");
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(list_visible_open_workbooks(excel).size(), 1u);
        EXPECT_EQ(apartments.kind(), std::nullopt) << "round " << round;
    }
    EXPECT_EQ(excel.apartment_uninits, excel.apartment_inits);

    ASSERT_EQ(apartments.enter(platform::kCoinitApartmentThreaded), platform::kS_OK);
    EXPECT_EQ(list_visible_open_workbooks(excel).size(), 1u);
    EXPECT_EQ(apartments.kind(), std::optional<std::uint32_t>(platform::kCoinitApartmentThreaded));
    apartments.leave();
    EXPECT_EQ(apartments.kind(), std::nullopt);

    // An apartment that could not be entered is not left.
    excel.init_error = platform::AutomationError(-2147417850, "Cannot change thread mode after it is set.");
    const int uninits = excel.apartment_uninits;
    EXPECT_THROW(list_visible_open_workbooks(excel), platform::ComError);
    EXPECT_EQ(excel.apartment_uninits, uninits);
}

TEST_F(ExcelDiscovery, FailingApartmentReachesTheCaller) {
    excel.init_error = platform::AutomationError(-2147417850, "Cannot change thread mode after it is set.");
    EXPECT_THROW(bind_open_workbook(excel, "C:\\Deals\\Book.xlsx", &kCtx), platform::ComError);
    EXPECT_THROW(list_visible_open_workbooks(excel), platform::ComError);
}

}  // namespace
}  // namespace qv::excel::testing
