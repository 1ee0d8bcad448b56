// Mode presets and the configuration record.

#include <gtest/gtest.h>

#include <type_traits>
#include <unordered_set>

#include "config/config.h"

using namespace qv::config;

namespace {

Config sample(std::filesystem::path config_path = "profile") {
    return Config{
        .mode = 3,
        .source_window_title = "VELDRAMOSS",
        .source_process_name = "",
        .poll_interval_ms = 100,
        .process_existing_on_start = false,
        .excel_workbook = "C:/book.xlsx",
        .excel_sheet = "Sheet1",
        .sanity_abs_floor = 100000000.0,
        .send_process_name = "notepad.exe",
        .send_window_title = "메모장",
        .message_template = "{instrument} {confirm_token} ㅎㅈ",
        .send_input_x = 0.5,
        .send_input_y = 0.9,
        .send_foreground_retry_pause_seconds = 0.05,
        .send_activate_show_pause_seconds = 0.05,
        .send_after_activate_pause_seconds = 0.05,
        .send_input_click_pause_seconds = 0.05,
        .send_paste_pause_seconds = 0.05,
        .send_send_pause_seconds = 0.05,
        .stop_flag_path = "data/watcher.stop",
        .log_level = "INFO",
        .log_path = "data/log.logs",
        .config_path = std::move(config_path),
        .sent_after = "one-shot",
    };
}

TEST(ModePresets, TitlesAndProcessesPerMode) {
    EXPECT_EQ(mode_presets(1), (ModePreset{"K-Bond", "DEzavMessenger.exe", "DEzavMessenger.exe", "K-Bond"}));
    EXPECT_EQ(mode_presets(2), (ModePreset{"K-Bond", "DEzavMessenger.exe", "notepad.exe", "메모장"}));
    EXPECT_EQ(mode_presets(3), (ModePreset{"VELDRAMOSS", "", "notepad.exe", "메모장"}));
}

TEST(ModePresets, OtherModesRaiseConfigError) {
    for (long long mode : {0LL, 4LL, -1LL}) {
        try {
            mode_presets(mode);
            FAIL() << mode;
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), "MODE must be 1, 2, or 3, got " + std::to_string(mode));
        }
    }
    EXPECT_THROW(mode_presets(0), qv::ValueError);
}

TEST(Config, EqualityAndHashCoverEveryField) {
    const Config a = sample();
    const Config b = sample();
    const Config c = sample("elsewhere/profile.json");
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Config>{}(a), std::hash<Config>{}(b));
    EXPECT_NE(a, c);
    EXPECT_EQ((std::unordered_set<Config>{a, b, c}.size()), 2u);
    static_assert(!std::is_assignable_v<decltype((std::declval<Config&>().mode)), int>);
}

}  // namespace
