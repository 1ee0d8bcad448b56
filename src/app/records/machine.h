#pragma once
// The machine record ("machine.json"): the machine id and the calibrated
// click point of the send window's input box.

#include <filesystem>
#include <functional>
#include <optional>

#include "base/errors.h"
#include "base/random.h"
#include "base/value.h"

namespace qv::app {

class MachineError : public ValueError {
public:
    using ValueError::ValueError;
};

struct MachineCalibration {
    Json machine_id = "";
    Json send_input_x = 0.5;
    Json send_input_y = 0.9;

    // "Machine_id is required"; "{key} must be between 0 and 1"; a ratio that
    // is no number fails with the conversion error (qv::ValueError).
    void validate() const;
    Json to_dict() const;
    static MachineCalibration from_dict(const Json& data);

    bool operator==(const MachineCalibration&) const = default;
};

// Every write of the record holds the lock file "<file name>.lock" beside
// it, across threads and processes.

// Loads the record (validated); creates and stores a new one with a fresh id
// when the file is missing. An existing file is never rewritten here.
// Creation holds the record's lock, so that callers in several threads or
// processes that find no file at once all get the one record that is created.
MachineCalibration load_or_create_machine(const std::optional<std::filesystem::path>& path = std::nullopt,
                                          Random& random = system_random());

// Validates, then replaces the file, under the record's lock. A change of
// the stored record goes through update_machine instead.
void save_machine(const MachineCalibration& machine,
                  const std::optional<std::filesystem::path>& path = std::nullopt);

// Reads the stored record (creating it when missing), applies change to it,
// validates and stores the result, all under the record's lock, so that a
// change of one field never undoes another writer's change of another.
// Writes only when change altered the record. Returns the stored record.
// An exception from change leaves the file as it was.
MachineCalibration update_machine(const std::function<void(MachineCalibration&)>& change,
                                  const std::optional<std::filesystem::path>& path = std::nullopt,
                                  Random& random = system_random());

}  // namespace qv::app
