#include <gtest/gtest.h>

#include "fixtures.h"
#include "source/reader_dezav.h"
#include "source/reader_uia.h"
#include "source/source.h"

namespace qv::source {
namespace {

using testing::SimWorld;

config::Config make_config(int mode, const std::string& title, const std::string& process) {
    return config::Config{.mode = mode,
                          .source_window_title = title,
                          .source_process_name = process,
                          .poll_interval_ms = 100,
                          .process_existing_on_start = false,
                          .excel_workbook = "",
                          .excel_sheet = "",
                          .sanity_abs_floor = 100000000.0,
                          .send_process_name = "notepad.exe",
                          .send_window_title = "",
                          .message_template = "",
                          .send_input_x = 0.5,
                          .send_input_y = 0.9,
                          .send_foreground_retry_pause_seconds = 0.05,
                          .send_activate_show_pause_seconds = 0.05,
                          .send_after_activate_pause_seconds = 0.05,
                          .send_input_click_pause_seconds = 0.05,
                          .send_paste_pause_seconds = 0.05,
                          .send_send_pause_seconds = 0.05,
                          .stop_flag_path = "watcher.stop",
                          .log_level = "INFO",
                          .log_path = "log.logs",
                          .config_path = "profile.json",
                          .sent_after = "one-shot"};
}

class FactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testing::fresh_dir("factory");
        w.env.set("LOCALAPPDATA", dir.string());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    SimWorld w;
    std::filesystem::path dir;
};

TEST_F(FactoryTest, ModesChooseTheirReader) {
    for (int mode : {1, 2}) {
        auto r = create_source_reader(make_config(mode, "Room", " DEzavMessenger.exe"), w.platform);
        auto* dezav = dynamic_cast<DezavSourceReader*>(r.get());
        ASSERT_NE(dezav, nullptr);
        EXPECT_EQ(dezav->source_window_title(), "Room");
        EXPECT_EQ(dezav->source_process_name(), "DEzavMessenger.exe");
    }
    EXPECT_FALSE(w.desk.wrapper_settings().reader_prepared);  // modes 1 and 2 leave UI Automation alone

    auto r = create_source_reader(make_config(3, "VELDRAMOSS", "ignored.exe"), w.platform);
    auto* uia = dynamic_cast<UiaSourceReader*>(r.get());
    ASSERT_NE(uia, nullptr);
    EXPECT_EQ(uia->source_window_title(), "VELDRAMOSS");
    EXPECT_TRUE(w.desk.wrapper_settings().reader_prepared);
    EXPECT_EQ(w.desk.wrapper_settings().search_path.size(), 1u);
    create_source_reader(make_config(3, "VELDRAMOSS", ""), w.platform);
    EXPECT_EQ(w.desk.wrapper_settings().search_path.size(), 1u);
}

TEST_F(FactoryTest, UnsupportedModesAndReaderChecks) {
    for (int mode : {0, 4, -1}) {
        try {
            create_source_reader(make_config(mode, "Room", "DEzavMessenger.exe"), w.platform);
            FAIL();
        } catch (const SourceReaderError& e) {
            EXPECT_EQ(std::string(e.what()), "Unsupported MODE: " + std::to_string(mode));
        }
    }
    EXPECT_THROW(create_source_reader(make_config(1, "Room", " "), w.platform), SourceReaderError);
}

TEST_F(FactoryTest, ReadersAreIndependent) {
    auto m = testing::add_messenger(w.desk, "Room", "a\n");
    auto cfg = make_config(1, "Room", "DEzavMessenger.exe");
    auto first = create_source_reader(cfg, w.platform);
    auto second = create_source_reader(cfg, w.platform);
    first->initialize_watermark(false);
    w.desk.set_text_utf8(m.pane, "a\nb\n");
    EXPECT_EQ(first->get_new_message_lines().size(), 1u);
    EXPECT_EQ(second->get_new_message_lines(true).size(), 2u);
}

}  // namespace
}  // namespace qv::source
