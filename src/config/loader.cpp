#include "config/loader.h"

#include "base/number.h"

namespace qv::config {

namespace {

void mix(std::size_t& seed, std::size_t h) noexcept { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

template <class T>
void mix_value(std::size_t& seed, const T& value) noexcept {
    mix(seed, std::hash<T>{}(value));
}

void mix_path(std::size_t& seed, const std::filesystem::path& p) noexcept { mix(seed, std::filesystem::hash_value(p)); }

}  // namespace

ModePreset mode_presets(long long mode) {
    const std::string messenger_title(MESSENGER_TITLE_DEFAULT);
    const std::string messenger(MESSENGER_PROCESS);
    const std::string notepad(NOTEPAD_PROCESS);
    const std::string notepad_title(NOTEPAD_TITLE);
    if (mode == 1) return {messenger_title, messenger, messenger, messenger_title};
    if (mode == 2) return {messenger_title, messenger, notepad, notepad_title};
    if (mode == 3) return {std::string(VELDRAMOSS_TITLE), "", notepad, notepad_title};
    throw ConfigError("MODE must be 1, 2, or 3, got " + int_text(mode));
}

std::size_t hash_value(const Config& c) noexcept {
    std::size_t seed = 0;
    mix_value(seed, c.mode);
    mix_value(seed, c.source_window_title);
    mix_value(seed, c.source_process_name);
    mix_value(seed, c.poll_interval_ms);
    mix_value(seed, c.process_existing_on_start);
    mix_value(seed, c.excel_workbook);
    mix_value(seed, c.excel_sheet);
    mix_value(seed, c.sanity_abs_floor);
    mix_value(seed, c.send_process_name);
    mix_value(seed, c.send_window_title);
    mix_value(seed, c.message_template);
    mix_value(seed, c.send_input_x);
    mix_value(seed, c.send_input_y);
    mix_value(seed, c.send_foreground_retry_pause_seconds);
    mix_value(seed, c.send_activate_show_pause_seconds);
    mix_value(seed, c.send_after_activate_pause_seconds);
    mix_value(seed, c.send_input_click_pause_seconds);
    mix_value(seed, c.send_paste_pause_seconds);
    mix_value(seed, c.send_send_pause_seconds);
    mix_path(seed, c.stop_flag_path);
    mix_value(seed, c.log_level);
    mix_path(seed, c.log_path);
    mix_path(seed, c.config_path);
    mix_value(seed, c.sent_after);
    return seed;
}

}  // namespace qv::config
