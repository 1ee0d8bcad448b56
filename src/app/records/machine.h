#pragma once
// The machine record ("machine.json"): the machine id and the calibrated
// click point of the send window's input box.

#include <filesystem>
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

// Loads the record (validated); creates and stores a new one with a fresh id
// when the file is missing. An existing file is never rewritten here.
// Creation holds the lock file "<file name>.lock" beside the record, so that
// callers in several threads or processes that find no file at once all get
// the one record that is created.
MachineCalibration load_or_create_machine(const std::optional<std::filesystem::path>& path = std::nullopt,
                                          Random& random = system_random());

// Validates, then replaces the file.
void save_machine(const MachineCalibration& machine,
                  const std::optional<std::filesystem::path>& path = std::nullopt);

}  // namespace qv::app
