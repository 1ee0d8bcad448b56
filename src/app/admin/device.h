#pragma once
// The device identity ("device.json"): the device id by which the
// administration server knows this installation and its credential, stored
// only in protected form. The machine record's id follows the device id.

#include <string>
#include <utility>

#include "app/records/machine.h"
#include "base/errors.h"
#include "base/value.h"

namespace qv::app {

// The device-credential and profile-signature checks.
class AuthorizationError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

struct DeviceRecord {
    std::string machine_id;
    std::string device_id;
    std::string credential_blob;
    std::string credential_protection = "dpapi";
    bool disabled = false;

    // The five fields in file order.
    Json to_dict() const;
    // Unknown keys dropped, an unknown protection name read as "dpapi".
    // qv::ValueError when an id is missing or a text field is not a text.
    static DeviceRecord from_dict(const Json& data);

    bool operator==(const DeviceRecord&) const = default;
};

// Loads "device.json" (converting a plain legacy credential, and in pilot
// mode a "plaintext_dev" one, to the protected form), or creates a new
// identity with a fresh 32-byte credential when the file is missing. Every
// write of the record holds the lock file "device.json.lock", so callers in
// several threads or processes that find no record at once all get the one
// identity that is created.
DeviceRecord load_or_create_device(const std::string& machine_id = "");

// Keeps machine_id equal to a non-empty device_id (in the caller's record)
// and replaces "device.json".
void save_device(DeviceRecord& record);

// The machine record and the device record, with one id for both.
std::pair<MachineCalibration, DeviceRecord> load_identity();

// The raw device credential. AuthorizationError "Device credential missing"
// or "Failed to unprotect device credential: {exc}".
std::string get_device_credential_bytes(const DeviceRecord& record);

}  // namespace qv::app
