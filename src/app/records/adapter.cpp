#include "app/records/adapter.h"

#include "core/side_map.h"
#include "base/text.h"

namespace qv::app {

namespace {

using detail::text_or_empty;

// A text field exactly as stored.
std::string stored_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.is_null() ? std::string() : to_text(value);
}

}  // namespace

excel::InstrumentSlot slot_from_profile(const TraderProfile& profile, double yield_prefix) {
    std::string looking_for = detail::looking_for_side(profile.looking_for);
    std::string instrument = strip(text_or_empty(profile.instrument));
    std::string required_side = required_side_from_looking_for(looking_for);
    std::optional<long long> qty = coerce_required_qty(profile.required_qty);
    std::string input_cell = upper(strip(text_or_empty(profile.yield_input_cell)));
    std::string pnl_cell = upper(strip(text_or_empty(profile.pnl_cell)));
    return excel::InstrumentSlot(instrument, 0, looking_for, required_side, qty, yield_prefix, input_cell, "",
                                 pnl_cell);
}

config::Config config_from_profile(const TraderProfile& profile, const MachineCalibration& machine,
                                   const DeveloperDefaults& defaults,
                                   const std::optional<std::filesystem::path>& config_path) {
    long long mode = to_int(profile.mode);
    config::ModePreset preset = config::mode_presets(mode);
    std::string source_title = preset.source_window_title;
    std::string send_title = preset.send_window_title;
    std::string chat_title = strip(text_or_empty(profile.dezav_chat_title));
    if (mode == 1 || mode == 2) {
        source_title = chat_title;
    } else if (mode == 3 && !chat_title.empty()) {
        source_title = chat_title;
    }
    if (mode == 1) send_title = strip(text_or_empty(profile.send_chat_title));
    std::string sent_after = text_or_empty(profile.sent_after);
    if (sent_after.empty()) sent_after = defaults.sent_after_default;
    return config::Config{
        .mode = static_cast<int>(mode),
        .source_window_title = source_title,
        .source_process_name = preset.source_process_name,
        .poll_interval_ms = defaults.poll_interval_ms,
        .process_existing_on_start = defaults.process_existing_on_start,
        .excel_workbook = strip(text_or_empty(profile.excel_workbook)),
        .excel_sheet = strip(text_or_empty(profile.excel_sheet)),
        .sanity_abs_floor = defaults.sanity_abs_floor,
        .send_process_name = preset.send_process_name,
        .send_window_title = send_title,
        .message_template = stored_text(profile.message_template),
        .send_input_x = to_float(machine.send_input_x),
        .send_input_y = to_float(machine.send_input_y),
        .send_foreground_retry_pause_seconds = defaults.send_foreground_retry_pause_seconds,
        .send_activate_show_pause_seconds = defaults.send_activate_show_pause_seconds,
        .send_after_activate_pause_seconds = defaults.send_after_activate_pause_seconds,
        .send_input_click_pause_seconds = defaults.send_input_click_pause_seconds,
        .send_paste_pause_seconds = defaults.send_paste_pause_seconds,
        .send_send_pause_seconds = defaults.send_send_pause_seconds,
        .stop_flag_path = defaults.stop_flag(),
        .log_level = defaults.log_level,
        .log_path = defaults.log_path(),
        .config_path = config_path ? *config_path : std::filesystem::path("profile"),
        .sent_after = lower(strip(sent_after)),
    };
}

}  // namespace qv::app
