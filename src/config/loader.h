#pragma once
// The settings of one watcher run (Config), the fixed window titles and
// process names of each mode, and the configuration error.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace qv::config {

inline constexpr std::string_view MESSENGER_PROCESS = "DEzavMessenger.exe";
inline constexpr std::string_view MESSENGER_TITLE_DEFAULT = "K-Bond";
inline constexpr std::string_view VELDRAMOSS_TITLE = "VELDRAMOSS";
inline constexpr std::string_view NOTEPAD_PROCESS = "notepad.exe";
inline constexpr std::string_view NOTEPAD_TITLE = "메모장";

// Bad configuration; an invalid-value error.
class ConfigError : public ValueError {
public:
    using ValueError::ValueError;
};

// The fixed titles and process names of a mode.
struct ModePreset {
    std::string source_window_title;
    std::string source_process_name;
    std::string send_process_name;
    std::string send_window_title;
    friend bool operator==(const ModePreset&, const ModePreset&) = default;
};

// Mode 1: messenger to messenger; 2: messenger to Notepad; 3: VELDRAMOSS to
// Notepad. Any other mode raises ConfigError "MODE must be 1, 2, or 3, got <mode>".
ModePreset mode_presets(long long mode);

// The settings of one watcher run, as the profile adapter assembles them.
// Immutable and unchecked: it holds what its builder passes. Build it with
// designated initializers naming all 24 fields.
struct Config {
    const int mode;
    const std::string source_window_title;
    const std::string source_process_name;
    const int poll_interval_ms;
    const bool process_existing_on_start;
    const std::string excel_workbook;
    const std::string excel_sheet;
    const double sanity_abs_floor;
    const std::string send_process_name;
    const std::string send_window_title;
    const std::string message_template;
    const double send_input_x;
    const double send_input_y;
    const double send_foreground_retry_pause_seconds;
    const double send_activate_show_pause_seconds;
    const double send_after_activate_pause_seconds;
    const double send_input_click_pause_seconds;
    const double send_paste_pause_seconds;
    const double send_send_pause_seconds;
    const std::filesystem::path stop_flag_path;
    const std::string log_level;
    const std::filesystem::path log_path;
    const std::filesystem::path config_path;
    const std::string sent_after;  // "one-shot" or "loop"

    friend bool operator==(const Config&, const Config&) = default;
};

std::size_t hash_value(const Config& config) noexcept;

}  // namespace qv::config

template <>
struct std::hash<qv::config::Config> {
    std::size_t operator()(const qv::config::Config& c) const noexcept { return qv::config::hash_value(c); }
};
