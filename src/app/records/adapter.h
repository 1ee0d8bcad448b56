#pragma once
// Turns the stored trader profile and machine record into what a watcher run
// works with: the run configuration and the watched-instrument record.

#include <filesystem>
#include <optional>

#include "app/records/defaults.h"
#include "app/records/machine.h"
#include "app/records/profile.h"
#include "config/config.h"
#include "excel/instrument_slot.h"

namespace qv::app {

// The watched instrument and its cells. Errors: the looking-for value error,
// ProfileError "Required_qty must be > 0".
excel::InstrumentSlot slot_from_profile(const TraderProfile& profile, double yield_prefix);

// The run configuration. Errors: config::ConfigError for a mode other than
// 1 to 3; the data folder's creation error.
config::Config config_from_profile(const TraderProfile& profile, const MachineCalibration& machine,
                                   const DeveloperDefaults& defaults = DEFAULTS,
                                   const std::optional<std::filesystem::path>& config_path = std::nullopt);

}  // namespace qv::app
