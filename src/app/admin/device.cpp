#include "app/admin/device.h"

#include <optional>
#include <system_error>

#include "app/admin/credential.h"
#include "app/records/deploy.h"
#include "app/records/file_lock.h"
#include "app/records/paths.h"
#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"

namespace qv::app {

namespace {

constexpr std::size_t CREDENTIAL_LEN = 32;

std::string text_field(const Json& data, const char* key, bool required) {
    auto it = data.find(key);
    if (it == data.end()) {
        if (required) throw ValueError(std::string("Device record lacks ") + key);
        return {};
    }
    if (!it->is_string()) throw ValueError(std::string("Device record field ") + key + " must be a text");
    return it->get<std::string>();
}

bool blank_value(const Json& data, const char* key) {
    auto it = data.find(key);
    return it == data.end() || !truthy(*it);
}

// Re-protects a secret that the file holds in the clear and records the
// result in the file's object. Returns whether the object changed.
bool protect_clear_credential(Json& data, bool pilot) {
    auto legacy = data.find("credential");
    if (legacy != data.end() && truthy(*legacy) && blank_value(data, "credential_blob")) {
        std::string secret = legacy->is_string() ? legacy->get<std::string>() : to_text(*legacy);
        auto [blob, method] = protect_secret(secret);
        data["credential_blob"] = blob;
        data["credential_protection"] = method;
        data.erase("credential");
        return true;
    }
    // Beside a protected blob the legacy text plays no part in the record,
    // but it is still a secret in the clear: it leaves the file.
    if (legacy != data.end()) {
        data.erase("credential");
        return true;
    }
    // A "plaintext_dev" credential is only an encoding of the secret; a
    // pilot installation keeps no secret in the clear.
    auto method = data.find("credential_protection");
    auto blob = data.find("credential_blob");
    if (pilot && method != data.end() && *method == std::string(METHOD_PLAINTEXT_DEV) && blob != data.end() &&
        blob->is_string() && !blob->get<std::string>().empty()) {
        std::string secret;
        try {
            secret = unprotect_secret(blob->get<std::string>(), METHOD_PLAINTEXT_DEV);
        } catch (const ValueError&) {
            return false;  // not decodable: reported when the credential is used
        }
        auto [protected_blob, protected_method] = protect_secret(secret);
        *blob = protected_blob;
        *method = protected_method;
        return true;
    }
    return false;
}

}  // namespace

Json DeviceRecord::to_dict() const {
    Json out = Json::object();
    out["machine_id"] = machine_id;
    out["device_id"] = device_id;
    out["credential_blob"] = credential_blob;
    out["credential_protection"] = credential_protection;
    out["disabled"] = disabled;
    return out;
}

DeviceRecord DeviceRecord::from_dict(const Json& data) {
    if (!data.is_object()) throw ValueError("Device record must be a JSON object");
    DeviceRecord record;
    record.machine_id = text_field(data, "machine_id", true);
    record.device_id = text_field(data, "device_id", true);
    record.credential_blob = text_field(data, "credential_blob", false);
    auto method = data.find("credential_protection");
    if (method != data.end()) {
        record.credential_protection = std::string(METHOD_DPAPI);
        if (method->is_string() && is_protection_method(method->get<std::string>()))
            record.credential_protection = method->get<std::string>();
    }
    auto disabled = data.find("disabled");
    record.disabled = disabled != data.end() && truthy(*disabled);
    return record;
}

namespace {

std::filesystem::path device_lock_path() {
    std::filesystem::path path = device_path();
    path += ".lock";
    return path;
}

void write_device(DeviceRecord& record) {
    if (!record.device_id.empty() && record.machine_id != record.device_id) record.machine_id = record.device_id;
    atomic_write_json(device_path(), record.to_dict());
}

// The stored record when reading it needs no write (no credential to
// protect, the ids equal); nullopt when it does.
std::optional<DeviceRecord> read_settled_device(const std::filesystem::path& path, bool pilot) {
    Json data = parse_json(read_text(path));
    if (!data.is_object()) data = Json::object();
    if (data.contains("credential")) return std::nullopt;
    auto method = data.find("credential_protection");
    if (pilot && method != data.end() && *method == std::string(METHOD_PLAINTEXT_DEV)) return std::nullopt;
    DeviceRecord record = DeviceRecord::from_dict(data);
    if (!record.device_id.empty() && record.machine_id != record.device_id) return std::nullopt;
    return record;
}

// Reads, converts or creates the record; the caller holds the device lock.
DeviceRecord load_or_create_device_locked(const std::filesystem::path& path, const std::string& machine_id) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
        Json data = parse_json(read_text(path));
        if (!data.is_object()) data = Json::object();
        if (protect_clear_credential(data, is_pilot())) atomic_write_json(path, data);
        DeviceRecord record = DeviceRecord::from_dict(data);
        if (!record.device_id.empty() && record.machine_id != record.device_id) write_device(record);
        return record;
    }
    std::string id = strip(machine_id);
    if (id.empty()) id = system_random().uuid4();
    std::string credential = system_random().bytes(CREDENTIAL_LEN);
    auto [blob, method] = protect_secret(credential);
    credential.assign(credential.size(), '\0');
    DeviceRecord record;
    record.machine_id = id;
    record.device_id = id;
    record.credential_blob = blob;
    record.credential_protection = method;
    record.disabled = false;
    atomic_write_json(path, record.to_dict());
    return record;
}

}  // namespace

DeviceRecord load_or_create_device(const std::string& machine_id) {
    std::filesystem::path path = device_path();
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
        if (std::optional<DeviceRecord> record = read_settled_device(path, is_pilot())) return *record;
    }
    // Creating, converting or re-keying the record happens once, under the
    // lock: of several callers that find no record at once, the first
    // creates it and the others read that one (one device id, one credential).
    make_dirs(path.parent_path());
    detail::FileLock lock(device_lock_path());
    return load_or_create_device_locked(path, machine_id);
}

void save_device(DeviceRecord& record) {
    make_dirs(device_path().parent_path());
    detail::FileLock lock(device_lock_path());
    write_device(record);
}

std::pair<MachineCalibration, DeviceRecord> load_identity() {
    MachineCalibration machine = load_or_create_machine();
    std::string machine_id = machine.machine_id.is_string() ? machine.machine_id.get<std::string>()
                                                            : to_text(machine.machine_id);
    DeviceRecord device = load_or_create_device(machine_id);
    if (machine.machine_id != Json(device.device_id)) {
        // Only the id changes, on the record as it stands under its lock: a
        // click point saved since the read above is kept.
        machine = update_machine([&device](MachineCalibration& m) { m.machine_id = device.device_id; });
    }
    return {machine, device};
}

std::string get_device_credential_bytes(const DeviceRecord& record) {
    if (record.credential_blob.empty()) throw AuthorizationError("Device credential missing");
    try {
        return unprotect_secret(record.credential_blob, record.credential_protection);
    } catch (const std::exception& e) {
        throw AuthorizationError(std::string("Failed to unprotect device credential: ") + e.what(),
                                 std::current_exception());
    }
}

}  // namespace qv::app
