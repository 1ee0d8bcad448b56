#pragma once
// A simulated desktop with a sender wired to it, a captured watcher log and
// a builder for the sender's settings.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "core/logger.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_input.h"
#include "send/ui.h"

namespace qv::send::testing {

using platform::Handle;
using platform::Point;
using platform::Rect;
using platform::sim::ForegroundRule;
using platform::sim::SimDesktop;
using platform::sim::SimInput;

// The sender's settings; everything else of the record is filler.
struct Settings {
    int mode = 1;
    std::string title = "Room";
    std::string process = "DEzavMessenger.exe";
    double x = 0.5;
    double y = 0.9;
    double retry_pause = 0.05;
    double show_pause = 0.05;
    double after_activate_pause = 0.05;
    double click_pause = 0.05;
    double paste_pause = 0.05;
    double send_pause = 0.05;

    config::Config build() const {
        return config::Config{
            .mode = mode,
            .source_window_title = "K-Bond",
            .source_process_name = "DEzavMessenger.exe",
            .poll_interval_ms = 100,
            .process_existing_on_start = false,
            .excel_workbook = "",
            .excel_sheet = "",
            .sanity_abs_floor = 100000000.0,
            .send_process_name = process,
            .send_window_title = title,
            .message_template = "",
            .send_input_x = x,
            .send_input_y = y,
            .send_foreground_retry_pause_seconds = retry_pause,
            .send_activate_show_pause_seconds = show_pause,
            .send_after_activate_pause_seconds = after_activate_pause,
            .send_input_click_pause_seconds = click_pause,
            .send_paste_pause_seconds = paste_pause,
            .send_send_pause_seconds = send_pause,
            .stop_flag_path = "watcher.stop",
            .log_level = "INFO",
            .log_path = "log.logs",
            .config_path = "profile",
            .sent_after = "one-shot",
        };
    }
};

class LogCapture : public core::LogHandler {
public:
    void handle(const core::LogRecord& record) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(core::level_name(record.level) + " " + record.message);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines that start with prefix (after the level name).
    std::vector<std::string> matching(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            auto space = l.find(' ');
            if (l.compare(space + 1, prefix.size(), prefix) == 0) out.push_back(l);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class SenderTest : public ::testing::Test {
protected:
    SenderTest() {
        core::detail::reset_logging();
        core::Logger& logger = core::get_logger();
        logger.set_propagate(false);
        logger.set_level(core::LEVEL_INFO);
        logger.add_handler(log_);
    }
    ~SenderTest() override { core::detail::reset_logging(); }

    // The messenger with one chat room: a visible window at (100, 100)
    // 800 x 600 with the chat input over its bottom part, in front.
    Handle add_room(const std::string& title = "Room", Rect rect = {100, 100, 900, 700}) {
        if (!messenger_) messenger_ = desk_.add_process("DEzavMessenger.exe");
        Handle h = desk_.add_window(messenger_, "TFormChat", title, rect);
        input_box_[h] = desk_.add_child(h, "TJvRichEdit", "",
                                        {rect.left + 10, rect.bottom - 100, rect.right - 10, rect.bottom - 10});
        return h;
    }
    Handle input_of(Handle room) { return input_box_.at(room); }

    std::uint32_t messenger() {
        if (!messenger_) messenger_ = desk_.add_process("DEzavMessenger.exe");
        return messenger_;
    }

    // Another program's window, by default always on top over the room's input.
    Handle add_popup(const std::string& title = "Popup", Rect rect = {400, 600, 700, 700}, bool topmost = true) {
        if (!other_) other_ = desk_.add_process("other.exe");
        Handle h = desk_.add_window(other_, "Popup", title, rect);
        if (topmost) desk_.set_window_pos(h, platform::kHwndTopmost, 0, 0, 0, 0,
                                          platform::kSwpNoMove | platform::kSwpNoSize);
        return h;
    }

    config::Config cfg(const Settings& s = {}) const { return s.build(); }

    VirtualClock clock_;
    SimDesktop desk_;
    SimInput input_{desk_, clock_};
    TargetCache cache_;
    ChatSender sender_{SendServices{desk_, desk_, input_, clock_}, cache_};
    std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();

private:
    std::uint32_t messenger_ = 0;
    std::uint32_t other_ = 0;
    std::map<Handle, Handle> input_box_;
};

}  // namespace qv::send::testing
