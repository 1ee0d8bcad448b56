#pragma once
// Compiled-in developer defaults: timings, limits and levels that belong
// neither to the trader's profile nor to the machine record.

#include <filesystem>
#include <string>

namespace qv::app {

struct DeveloperDefaults {
    int poll_interval_ms = 100;
    bool process_existing_on_start = false;
    double sanity_abs_floor = 100000000.0;
    double send_foreground_retry_pause_seconds = 0.05;
    double send_activate_show_pause_seconds = 0.05;
    double send_after_activate_pause_seconds = 0.05;
    double send_input_click_pause_seconds = 0.05;
    double send_paste_pause_seconds = 0.05;
    double send_send_pause_seconds = 0.05;
    double stop_soft_wait_seconds = 8.0;
    double heartbeat_stale_seconds = 5.0;
    double policy_poll_seconds = 60.0;
    double perf_pad_seconds = 1.0;
    std::string log_level = "INFO";
    std::string sent_after_default = "one-shot";

    // The stop-flag file and the log file of the data folder, worked out anew
    // on every call (which creates the data folder when it is missing).
    std::filesystem::path stop_flag() const;
    std::filesystem::path log_path() const;

    bool operator==(const DeveloperDefaults&) const = default;
};

// The one shared, unchangeable set of defaults.
inline const DeveloperDefaults DEFAULTS{};

}  // namespace qv::app
