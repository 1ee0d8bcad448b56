// The checks a saved profile passes before a watcher may start: their order,
// each failure's exact message and records, and the workbook released on
// every way out of the Excel step.

#include <gtest/gtest.h>

#include "control_fixture.h"
#include "excel/bridge.h"

namespace qv::testing {
namespace {

using app::PreflightResult;

class PreflightTest : public ControlTest {
protected:
    PreflightResult run(app::TraderProfile profile) {
        app::WatcherController controller(m.desktop, children);
        return controller.preflight(profile);
    }

    SimMachine m;
    platform::sim::SimChildProcess children;
};

TEST_F(PreflightTest, LevelProfilePassesWithoutTouchingExcel) {
    add_windows(m);
    store_profile(good_profile());
    EXPECT_EQ(run(good_profile()), (PreflightResult{true, "ok"}));
    EXPECT_TRUE(m.excel.journal().empty());
    EXPECT_EQ(m.excel.table_walks, 0);
    EXPECT_TRUE(audits().empty());
    EXPECT_FALSE(std::filesystem::exists(data() / "runtime_status.json"));
}

TEST_F(PreflightTest, ExcelProfilePassesWithItsWorkbookOpen) {
    add_windows(m);
    add_workbook(m);
    store_profile(excel_profile());
    EXPECT_EQ(run(excel_profile()), (PreflightResult{true, "ok"}));
}

TEST_F(PreflightTest, ProfileErrorComesFirstAndRecordsNothing) {
    app::TraderProfile bad = good_profile();
    bad.instrument = "26/5";
    std::string expected;
    try {
        app::TraderProfile copy = bad;
        copy.validate();
        FAIL() << "the instrument should not validate";
    } catch (const app::ProfileError& e) {
        expected = e.what();
    }
    EXPECT_EQ(run(bad), (PreflightResult{false, expected}));
    EXPECT_TRUE(audits().empty());
    EXPECT_FALSE(std::filesystem::exists(data() / "device.json")) << "the identity is not loaded before";
}

TEST_F(PreflightTest, ExcelProfileWithoutCellAddressesFailsAtTheProfileStep) {
    app::TraderProfile p = excel_profile();
    p.pnl_cell = "not a cell";
    auto result = run(p);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message.rfind("Excel preflight failed", 0), std::string::npos) << result.message;
    EXPECT_TRUE(m.excel.journal().empty());
}

TEST_F(PreflightTest, SignatureFailuresAreAuditedOnceAndLeaveTheStatusAlone) {
    add_windows(m);
    add_workbook(m);
    struct Case {
        const char* name;
        bool sign;
        bool tamper;
        const char* message;
    };
    for (const Case& c : {Case{"unsigned", false, false, "Profile signature required"},
                          Case{"tampered", true, true, "Profile signature invalid"}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(data() / "audit.jsonl");
        app::clear_profile_signature();
        app::TraderProfile p = excel_profile();
        store_profile(p, c.sign);
        if (c.tamper) p.message_template = "{instrument} changed";

        EXPECT_EQ(run(p), (PreflightResult{false, c.message}));

        auto records = audits();
        ASSERT_EQ(records.size(), 1u);
        const Json& r = records[0];
        EXPECT_EQ(r["event"], "STATUS");
        const std::string detail_text = r["event_detail"].get<std::string>();
        EXPECT_EQ(detail_text, app::format_last_action(c.message, m.clock));
        EXPECT_EQ(r["detail"]["state"], "ERROR");
        EXPECT_EQ(r["detail"]["target"], "26-5");
        EXPECT_EQ(r["detail"]["quantity"], 10);
        EXPECT_EQ(r["detail"]["threshold"], 1.5);
        EXPECT_EQ(r["detail"]["last_action"], detail_text);
        std::vector<std::string> keys;
        for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "timestamp", "event", "event_detail", "detail", "name",
                                                  "device_id", "engine_version"}));
        EXPECT_EQ(r["name"], "desk-a");
        EXPECT_EQ(r["device_id"], app::load_identity().second.device_id);
        EXPECT_EQ(r["engine_version"], app::ENGINE_VERSION);
        EXPECT_FALSE(std::filesystem::exists(data() / "runtime_status.json"));
        EXPECT_TRUE(m.excel.journal().empty()) << "Excel comes after the signature";
    }
}

TEST_F(PreflightTest, UnreachableAdministrationServerDoesNotStopAValidProfile) {
    add_windows(m);
    env_.set("QUORVALE_ADMIN_URL", "https://127.0.0.1:9");
    store_profile(good_profile());
    EXPECT_EQ(run(good_profile()), (PreflightResult{true, "ok"}));
}

TEST_F(PreflightTest, DeviceDisabledByTheAdministratorIsRefused) {
    add_windows(m);
    store_profile(good_profile());
    auto device = app::load_identity().second;
    device.disabled = true;
    app::save_device(device);
    EXPECT_EQ(run(good_profile()), (PreflightResult{false, "Device disabled by administrator"}));
}

TEST_F(PreflightTest, ExcelStepFailures) {
    struct Case {
        const char* name;
        std::function<void(SimMachine&)> setup;
        std::function<void(app::TraderProfile&)> edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"workbook not open", [](SimMachine&) {}, [](app::TraderProfile&) {},
         "Excel preflight failed: Workbook 'C:\\Books\\a.xlsx' is not open in Excel"},
        {"manual calculation", [](SimMachine& mm) { add_workbook(mm).calculation = -4135; },
         [](app::TraderProfile&) {},
         "Excel preflight failed: Excel Calculation must be Automatic (preflight), got -4135"},
        {"missing sheet", [](SimMachine& mm) { add_workbook(mm); },
         [](app::TraderProfile& p) { p.excel_sheet = "Other"; },
         "Excel preflight failed: Worksheet 'Other' not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimMachine mm;
        add_windows(mm, false, false);  // a later step would fail: it must not be reached
        c.setup(mm);
        app::TraderProfile p = excel_profile();
        c.edit(p);
        store_profile(p);
        app::WatcherController controller(mm.desktop, children);
        EXPECT_EQ(controller.preflight(p), (PreflightResult{false, c.message}));
    }
}

TEST_F(PreflightTest, TheWorkbookIsReleasedOnEveryPath) {
    add_workbook(m);
    app::TraderProfile p = excel_profile();
    {
        excel::ExcelBridge bridge(&m.excel, m.clock, "C:\\Books\\a.xlsx", "Sheet1");
        EXPECT_EQ(app::detail::preflight_excel_step(bridge, p), std::nullopt);
        EXPECT_FALSE(bridge.connected());
        EXPECT_EQ(bridge.wb(), nullptr);
        EXPECT_EQ(bridge.ws(), nullptr);
    }
    {
        app::TraderProfile bad = p;
        bad.yield_prefix = "three";
        excel::ExcelBridge bridge(&m.excel, m.clock, "C:\\Books\\a.xlsx", "Sheet1");
        auto failed = app::detail::preflight_excel_step(bridge, bad);
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->message.rfind("Excel preflight failed: ", 0), 0u) << failed->message;
        EXPECT_FALSE(bridge.connected());
        EXPECT_EQ(bridge.wb(), nullptr);
    }
    {
        // An error of another kind propagates, after the release.
        m.excel.fail("Range.Value", platform::sim::excel_errors::type_mismatch(), -1);
        excel::ExcelBridge bridge(&m.excel, m.clock, "C:\\Books\\a.xlsx", "Sheet1");
        try {
            auto r = app::detail::preflight_excel_step(bridge, p);
            ASSERT_TRUE(r.has_value());
        } catch (const std::exception&) {
        }
        EXPECT_FALSE(bridge.connected());
        EXPECT_EQ(bridge.wb(), nullptr);
    }
}

TEST_F(PreflightTest, SourceAndSendTargetFailuresNameTheirStep) {
    store_profile(good_profile());
    {
        SimMachine mm;
        add_windows(mm, /*messenger=*/false, /*notepad=*/true);
        app::WatcherController controller(mm.desktop, children);
        app::TraderProfile p = good_profile();
        auto r = controller.preflight(p);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message.rfind("Source preflight failed: ", 0), 0u) << r.message;
    }
    {
        SimMachine mm;
        add_windows(mm, /*messenger=*/true, /*notepad=*/false);
        app::WatcherController controller(mm.desktop, children);
        app::TraderProfile p = good_profile();
        EXPECT_EQ(controller.preflight(p),
                  (PreflightResult{false, "Send target preflight failed: notepad.exe is not running"}));
    }
}

}  // namespace
}  // namespace qv::testing
