// The device identity: creation, legacy conversion, one id for machine and
// device, and the credential bytes.

#include <gtest/gtest.h>

#include "app/admin/credential.h"
#include "app/admin/device.h"
#include "app/records/machine.h"
#include "app/records/paths.h"
#include "app/admin/support/admin_fixture.h"
#include "base/json.h"
#include "base/random.h"
#ifndef _WIN32
#include "support/process_race.h"
#endif

namespace qv::app {
namespace {

using qv::testing::AdminTest;

class DeviceTest : public AdminTest {
protected:
    std::filesystem::path device_file() const { return data_dir() / "device.json"; }
    std::filesystem::path machine_file() const { return data_dir() / "machine.json"; }
    Json device_json() const { return parse_json(read_file(device_file())); }
    void write_device(const Json& data) const { write_file(device_file(), data.dump(2) + "\n"); }
};

TEST_F(DeviceTest, FirstRunCreatesOneIdentity) {
    auto [machine, device] = load_identity();
    EXPECT_EQ(device.device_id.size(), 36u);
    EXPECT_EQ(device.machine_id, device.device_id);
    EXPECT_EQ(machine.machine_id, device.device_id);
    Json stored = device_json();
    EXPECT_EQ(stored, device.to_dict());
    std::vector<std::string> keys;
    for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"machine_id", "device_id", "credential_blob", "credential_protection",
                                              "disabled"}));
    EXPECT_EQ(stored["credential_protection"], "dpapi");
    EXPECT_EQ(stored["disabled"], false);
    EXPECT_EQ(get_device_credential_bytes(device).size(), 32u);
    EXPECT_EQ(parse_json(read_file(machine_file()))["machine_id"], device.device_id);
    // A second load finds the same identity and rewrites nothing.
    std::string before = read_file(device_file());
    EXPECT_EQ(load_identity().second, device);
    EXPECT_EQ(read_file(device_file()), before);
}

#ifndef _WIN32
// The console's start-up, its poller and uploader threads and the watcher may
// all ask for the identity first on a fresh data folder: one device id and
// one credential come out, whoever asks first, and the machine id follows.
TEST_F(DeviceTest, FirstRunFromSeveralProcessesAtOnceMakesOneIdentity) {
    for (int round = 0; round < 5; ++round) {
        std::filesystem::remove(device_file());
        std::filesystem::remove(machine_file());
        const std::vector<std::string> seen = qv::testing::race_in_processes(4, [] {
            auto [machine, device] = load_identity();
            return device.device_id + " " + device.credential_blob + " " + machine.machine_id.get<std::string>();
        });
        const Json stored = device_json();
        const std::string id = stored["device_id"].get<std::string>();
        const std::string expected = id + " " + stored["credential_blob"].get<std::string>() + " " + id;
        for (const std::string& s : seen) EXPECT_EQ(s, expected) << "round " << round;
        EXPECT_EQ(parse_json(read_file(machine_file()))["machine_id"], id);
    }
}
#endif

TEST_F(DeviceTest, DeviceIdWinsOverTheMachineId) {
    auto [blob, method] = protect_secret(std::string(32, 'k'));
    write_device({{"machine_id", "other"}, {"device_id", "dev-1"}, {"credential_blob", blob},
                  {"credential_protection", method}, {"disabled", true}});
    auto [machine, device] = load_identity();
    EXPECT_EQ(machine.machine_id, "dev-1");
    EXPECT_EQ(device.machine_id, "dev-1");
    EXPECT_TRUE(device.disabled);
    EXPECT_EQ(device_json()["machine_id"], "dev-1");
    EXPECT_EQ(parse_json(read_file(machine_file()))["machine_id"], "dev-1");

    DeviceRecord record = device;
    record.machine_id = "drifted";
    save_device(record);
    EXPECT_EQ(record.machine_id, "dev-1");
    EXPECT_EQ(device_json()["machine_id"], "dev-1");
}

TEST_F(DeviceTest, LegacyPlainCredentialIsProtectedOnFirstRead) {
    write_device({{"machine_id", "m"}, {"device_id", "m"}, {"credential", "old-secret"}, {"note", 1}});
    DeviceRecord device = load_or_create_device();
    Json stored = device_json();
    EXPECT_FALSE(stored.contains("credential"));
    EXPECT_EQ(stored["note"], 1);  // other keys survive the conversion
    EXPECT_EQ(stored["credential_protection"], "dpapi");
    EXPECT_EQ(read_file(device_file()).find("old-secret"), std::string::npos);
    EXPECT_EQ(get_device_credential_bytes(device), "old-secret");
    save_device(device);
    EXPECT_FALSE(device_json().contains("note"));

    // Beside a protected blob the legacy text plays no part, and the secret
    // it holds in the clear is removed from the file.
    auto [blob, method] = protect_secret("current");
    write_device({{"machine_id", "m"}, {"device_id", "m"}, {"credential", "ignored"}, {"credential_blob", blob}});
    EXPECT_EQ(get_device_credential_bytes(load_or_create_device()), "current");
    EXPECT_FALSE(device_json().contains("credential"));
    EXPECT_EQ(device_json()["credential_blob"], blob);
}

TEST_F(DeviceTest, PlaintextDevCredentialIsProtectedInPilotMode) {
    write_device({{"machine_id", "m"}, {"device_id", "m"}, {"credential_blob", base64url_encode("dev-secret")},
                  {"credential_protection", "plaintext_dev"}});
    DeviceRecord device = load_or_create_device();
    EXPECT_EQ(device.credential_protection, "dpapi");
    EXPECT_EQ(device_json()["credential_protection"], "dpapi");
    EXPECT_EQ(read_file(device_file()).find(base64url_encode("dev-secret").substr(0, 12)), std::string::npos);
    EXPECT_EQ(get_device_credential_bytes(device), "dev-secret");
}

TEST_F(DeviceTest, RecordReading) {
    // An unknown method reads as "dpapi" and is not rewritten for that alone.
    auto [blob, method] = protect_secret("s");
    write_device({{"machine_id", "m"}, {"device_id", "m"}, {"credential_blob", blob},
                  {"credential_protection", "vault"}});
    EXPECT_EQ(load_or_create_device().credential_protection, "dpapi");
    EXPECT_EQ(device_json()["credential_protection"], "vault");

    write_device({{"device_id", "m"}});
    EXPECT_THROW(load_or_create_device(), ValueError);
    write_file(device_file(), "{not json");
    EXPECT_THROW(load_or_create_device(), ValueError);
}

TEST_F(DeviceTest, NewIdentityTakesTheGivenIdStripped) {
    EXPECT_EQ(load_or_create_device("  abc  ").device_id, "abc");
    std::filesystem::remove(device_file());
    EXPECT_EQ(load_or_create_device("   ").device_id.size(), 36u);
}

TEST_F(DeviceTest, CredentialFailures) {
    DeviceRecord record{"m", "m", "", "dpapi", false};
    try {
        get_device_credential_bytes(record);
        FAIL();
    } catch (const AuthorizationError& e) {
        EXPECT_STREQ(e.what(), "Device credential missing");
    }
    record.credential_blob = protect_secret("s").first;
    record.credential_protection = "tpm";
    try {
        get_device_credential_bytes(record);
        FAIL();
    } catch (const AuthorizationError& e) {
        EXPECT_STREQ(e.what(), "Failed to unprotect device credential: TPM unprotect not implemented");
    }
    // A blob of another user.
    record.credential_protection = "dpapi";
    set_user_data_protection(std::make_shared<FileKeyProtection>(tmp("someone-else.key")));
    protect_secret("x");
    try {
        get_device_credential_bytes(record);
        FAIL();
    } catch (const AuthorizationError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to unprotect device credential: ", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace qv::app
