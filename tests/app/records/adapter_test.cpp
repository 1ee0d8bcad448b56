#include <gtest/gtest.h>

#include "app/records/adapter.h"
#include "app/records/fixture.h"
#include "base/json.h"

namespace qv::app {
namespace {

using testing::RecordsTest;

class AdapterTest : public RecordsTest {
protected:
    static TraderProfile profile(const char* patch) {
        Json data = parse_json(R"({"profile_name": "desk", "mode": 2, "instrument": " 26-5 ", "looking_for": " offer ",
            "required_qty": 5, "yield_input_cell": " d19 ", "pnl_cell": "b1 ", "dezav_chat_title": " room ",
            "send_chat_title": " send room ", "excel_workbook": " C:\\b.xlsx ", "excel_sheet": " S ",
            "message_template": "  {instrument} ok  ", "sent_after": "  LOOP "})");
        data.update(parse_json(patch));
        return TraderProfile::from_dict(data);
    }
    static MachineCalibration machine(Json x = 0.25, Json y = 0.75) {
        MachineCalibration m;
        m.machine_id = "m";
        m.send_input_x = std::move(x);
        m.send_input_y = std::move(y);
        return m;
    }
};

TEST_F(AdapterTest, ConfigFromProfileMapsEveryField) {
    config::Config c = config_from_profile(profile("{}"), machine());
    EXPECT_EQ(c.mode, 2);
    EXPECT_EQ(c.source_window_title, "room");
    EXPECT_EQ(c.source_process_name, "DEzavMessenger.exe");
    EXPECT_EQ(c.poll_interval_ms, 100);
    EXPECT_FALSE(c.process_existing_on_start);
    EXPECT_EQ(c.excel_workbook, "C:\\b.xlsx");
    EXPECT_EQ(c.excel_sheet, "S");
    EXPECT_EQ(c.sanity_abs_floor, 100000000.0);
    EXPECT_EQ(c.send_process_name, "notepad.exe");
    EXPECT_EQ(c.send_window_title, "메모장");
    EXPECT_EQ(c.message_template, "  {instrument} ok  ");
    EXPECT_EQ(c.send_input_x, 0.25);
    EXPECT_EQ(c.send_input_y, 0.75);
    EXPECT_EQ(c.send_foreground_retry_pause_seconds, 0.05);
    EXPECT_EQ(c.send_send_pause_seconds, 0.05);
    EXPECT_EQ(c.stop_flag_path, data() / "watcher.stop");
    EXPECT_EQ(c.log_level, "INFO");
    EXPECT_EQ(c.log_path, data() / "log.logs");
    EXPECT_EQ(c.config_path, std::filesystem::path("profile"));
    EXPECT_EQ(c.sent_after, "loop");
    EXPECT_FALSE(std::filesystem::exists(data() / "watcher.stop"));

    DeveloperDefaults slow;
    slow.poll_interval_ms = 250;
    slow.sent_after_default = " LOOP ";
    config::Config d = config_from_profile(profile(R"({"sent_after": ""})"), machine(0, 1), slow, "x/cfg.json");
    EXPECT_EQ(d.poll_interval_ms, 250);
    EXPECT_EQ(d.sent_after, "loop");
    EXPECT_EQ(d.config_path, std::filesystem::path("x/cfg.json"));
    EXPECT_EQ(d.send_input_x, 0.0);
    EXPECT_EQ(d.send_input_y, 1.0);
    EXPECT_EQ(config_from_profile(profile(R"({"sent_after": ""})"), machine()).sent_after, "one-shot");
}

TEST_F(AdapterTest, WindowTitlesByMode) {
    struct Case {
        const char* patch;
        const char* source_title;
        const char* source_process;
        const char* send_process;
        const char* send_title;
    };
    const Case cases[] = {
        {R"({"mode": 1})", "room", "DEzavMessenger.exe", "DEzavMessenger.exe", "send room"},
        {R"({"mode": 1, "send_chat_title": ""})", "room", "DEzavMessenger.exe", "DEzavMessenger.exe", ""},
        {R"({"mode": 1, "dezav_chat_title": ""})", "", "DEzavMessenger.exe", "DEzavMessenger.exe", "send room"},
        {R"({"mode": "2", "dezav_chat_title": "  "})", "", "DEzavMessenger.exe", "notepad.exe", "메모장"},
        {R"({"mode": 3, "dezav_chat_title": "  "})", "VELDRAMOSS", "", "notepad.exe", "메모장"},
        {R"({"mode": 3, "dezav_chat_title": " Other "})", "Other", "", "notepad.exe", "메모장"},
        {R"({"mode": 3, "dezav_chat_title": null})", "VELDRAMOSS", "", "notepad.exe", "메모장"},
    };
    for (const Case& c : cases) {
        config::Config cfg = config_from_profile(profile(c.patch), machine());
        EXPECT_EQ(cfg.source_window_title, c.source_title) << c.patch;
        EXPECT_EQ(cfg.source_process_name, c.source_process) << c.patch;
        EXPECT_EQ(cfg.send_process_name, c.send_process) << c.patch;
        EXPECT_EQ(cfg.send_window_title, c.send_title) << c.patch;
    }
    try {
        config_from_profile(profile(R"({"mode": 4})"), machine());
        ADD_FAILURE();
    } catch (const config::ConfigError& e) {
        EXPECT_STREQ(e.what(), "MODE must be 1, 2, or 3, got 4");
    }
}

TEST_F(AdapterTest, SlotFromProfile) {
    excel::InstrumentSlot slot = slot_from_profile(profile("{}"), 3);
    EXPECT_EQ(slot, excel::InstrumentSlot("26-5", 0, "OFFER", "SELL", 5, 3.0, "D19", "", "B1"));
    excel::InstrumentSlot bid = slot_from_profile(profile(R"({"looking_for": "bid", "required_qty": null})"), 2.5);
    EXPECT_EQ(bid.required_side, "BUY");
    EXPECT_EQ(bid.qty_abs, std::nullopt);
    EXPECT_EQ(bid.yield_prefix, 2.5);

    TraderProfile zero = profile("{}");
    zero.required_qty = 0;
    try {
        slot_from_profile(zero, 3.0);
        ADD_FAILURE();
    } catch (const ProfileError& e) {
        EXPECT_STREQ(e.what(), "Required_qty must be > 0");
    }
    TraderProfile side = profile("{}");
    side.looking_for = "SELL";
    try {
        slot_from_profile(side, 3.0);
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Looking_for must be BID or OFFER, got 'SELL'");
    }
    side.looking_for = 0;
    try {
        slot_from_profile(side, 3.0);
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Looking_for must be BID or OFFER, got 0");
    }
}

}  // namespace
}  // namespace qv::app
