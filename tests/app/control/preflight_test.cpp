// The checks a saved profile passes before a watcher may start: their order,
// each failure's exact message and records, and the workbook released on
// every way out of the Excel step.

#include <gtest/gtest.h>

#include "app/admin/support/fake_admin_server.h"
#include "control_fixture.h"
#include "excel/bridge.h"

namespace qv::testing {
namespace {

using app::PreflightResult;
using qv::testing::Endpoint;
using qv::testing::FakeAdminServer;
using qv::testing::FakeAnswer;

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
    EXPECT_EQ(run(p), (PreflightResult{false, "pnl_cell must be a cell like D19, got 'not a cell'"}));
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

// The signature failure's record carries the profile's threshold as a
// number, or null where it has none: never an error, NaN or an infinity.
TEST_F(PreflightTest, TheSignatureFailureRecordTakesAnyThreshold) {
    add_windows(m);
    struct Case {
        Json threshold;
        Json recorded;
    };
    for (const Case& c : {Case{"abc", nullptr}, Case{"inf", nullptr}, Case{"nan", nullptr}, Case{" 2.5 ", 2.5}}) {
        SCOPED_TRACE(c.threshold.dump());
        std::filesystem::remove(data() / "audit.jsonl");
        app::TraderProfile p = good_profile();
        p.threshold = c.threshold;
        store_profile(p, /*signed_=*/false);

        EXPECT_EQ(run(p), (PreflightResult{false, "Profile signature required"}));

        auto records = audits();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["detail"]["threshold"], c.recorded);
        const std::string line = slurp(data() / "audit.jsonl");
        EXPECT_EQ(line.find("NaN"), std::string::npos) << line;
        EXPECT_EQ(line.find("Infinity"), std::string::npos) << line;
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

// With an administration server the preflight first brings the saved
// flag up to date, then decides by it.
TEST_F(PreflightTest, TheEnabledFlagArrivesThroughTheSync) {
    add_windows(m);
    FakeAdminServer server;
    env_.set("QUORVALE_ADMIN_URL", server.base_url());
    auto device = app::load_identity().second;
    server.register_device(device.device_id, app::get_device_credential_bytes(device));
    store_profile(good_profile());
    struct Case {
        const char* policy;
        bool saved_disabled;
        PreflightResult result;
    };
    for (const Case& c : {Case{R"({"enabled": false})", false, {false, "Device disabled by administrator"}},
                          Case{R"({"enabled": true})", true, {true, "ok"}}}) {
        SCOPED_TRACE(c.policy);
        device.disabled = c.saved_disabled;
        app::save_device(device);
        server.set_answer(Endpoint::Policy, FakeAnswer{200, c.policy});

        EXPECT_EQ(run(good_profile()), c.result);

        EXPECT_EQ(app::load_identity().second.disabled, !c.result.ok) << "the saved flag follows the server";
        EXPECT_EQ(server.requests(Endpoint::Policy).size(), 1u);
        server.clear_requests();
    }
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
        EXPECT_EQ(app::detail::preflight_excel_step(bridge, bad),
                  (PreflightResult{false, "Excel preflight failed: could not convert string to float: 'three'"}));
        EXPECT_FALSE(bridge.connected());
        EXPECT_EQ(bridge.wb(), nullptr);
    }
    {
        // An error of another kind (a COM error that is neither busy nor
        // gone) propagates unchanged, after the release.
        m.excel.fail("Range.Value", platform::sim::excel_errors::type_mismatch(), -1);
        excel::ExcelBridge bridge(&m.excel, m.clock, "C:\\Books\\a.xlsx", "Sheet1");
        try {
            (void)app::detail::preflight_excel_step(bridge, p);
            ADD_FAILURE() << "the COM error should propagate";
        } catch (const platform::AutomationError& e) {
            EXPECT_EQ(std::string(e.what()), platform::sim::excel_errors::type_mismatch().what());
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
        EXPECT_EQ(controller.preflight(p),
                  (PreflightResult{false, "Source preflight failed: Process not running: 'DEzavMessenger.exe'"}));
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
