#include "app/records/machine.h"

#include <cmath>

#include "app/records/file_lock.h"
#include "app/records/paths.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace qv::app {

namespace fs = std::filesystem;

void MachineCalibration::validate() const {
    if (truthy(machine_id) && !machine_id.is_string()) {
        throw Error("Machine_id must be text, not " + type_name(machine_id));
    }
    std::string id = truthy(machine_id) ? machine_id.get<std::string>() : std::string();
    if (strip(id).empty()) throw MachineError("Machine_id is required");
    const std::pair<const char*, const Json*> ratios[] = {{"send_input_x", &send_input_x},
                                                          {"send_input_y", &send_input_y}};
    for (const auto& [key, value] : ratios) {
        double v = to_float(*value);
        if (!(v >= 0.0 && v <= 1.0)) throw MachineError(std::string(key) + " must be between 0 and 1");
    }
}

Json MachineCalibration::to_dict() const {
    Json out = Json::object();
    out["machine_id"] = machine_id;
    out["send_input_x"] = send_input_x;
    out["send_input_y"] = send_input_y;
    return out;
}

MachineCalibration MachineCalibration::from_dict(const Json& data) {
    MachineCalibration m;
    if (!data.is_object()) return m;
    if (auto it = data.find("machine_id"); it != data.end()) m.machine_id = *it;
    if (auto it = data.find("send_input_x"); it != data.end()) m.send_input_x = *it;
    if (auto it = data.find("send_input_y"); it != data.end()) m.send_input_y = *it;
    return m;
}

namespace {

MachineCalibration load_machine_file(const fs::path& target) {
    Json data = parse_json(read_text(target));
    MachineCalibration m = MachineCalibration::from_dict(data.is_object() ? data : Json::object());
    m.validate();
    return m;
}

}  // namespace

namespace {

fs::path lock_path_of(const fs::path& target) {
    fs::path lock_path = target;
    lock_path += ".lock";
    return lock_path;
}

// The caller holds the record's lock.
MachineCalibration load_or_create_machine_locked(const fs::path& target, Random& random) {
    std::error_code ec;
    if (fs::is_regular_file(target, ec)) return load_machine_file(target);
    MachineCalibration m;
    m.machine_id = random.uuid4();
    m.validate();
    atomic_write_json(target, m.to_dict());
    return m;
}

}  // namespace

MachineCalibration load_or_create_machine(const std::optional<fs::path>& path, Random& random) {
    fs::path target = path ? *path : machine_path();
    std::error_code ec;
    if (fs::is_regular_file(target, ec)) return load_machine_file(target);
    // Several callers (the console's start-up and its background threads,
    // the watcher) may find no record at the same moment: the record is
    // created once, under the lock, and every other caller reads that one.
    make_dirs(target.parent_path());
    detail::FileLock lock(lock_path_of(target));
    return load_or_create_machine_locked(target, random);
}

void save_machine(const MachineCalibration& machine, const std::optional<fs::path>& path) {
    machine.validate();
    fs::path target = path ? *path : machine_path();
    make_dirs(target.parent_path());
    detail::FileLock lock(lock_path_of(target));
    atomic_write_json(target, machine.to_dict());
}

MachineCalibration update_machine(const std::function<void(MachineCalibration&)>& change,
                                  const std::optional<fs::path>& path, Random& random) {
    fs::path target = path ? *path : machine_path();
    make_dirs(target.parent_path());
    detail::FileLock lock(lock_path_of(target));
    const MachineCalibration stored = load_or_create_machine_locked(target, random);
    MachineCalibration changed = stored;
    change(changed);
    if (changed == stored) return stored;
    changed.validate();
    atomic_write_json(target, changed.to_dict());
    return changed;
}

}  // namespace qv::app
