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
#include <sys/mman.h>

#include "support/process_race.h"
#endif

#include <atomic>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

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

// The calibration save as the console does it: the click point alone, on
// the record as it stands.
MachineCalibration save_click_point(double x, double y) {
    return update_machine([x, y](MachineCalibration& m) {
        m.send_input_x = x;
        m.send_input_y = y;
    });
}

class IdentityRaceTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        auto [blob, method] = protect_secret(std::string(32, 'k'));
        write_device({{"machine_id", "dev-1"}, {"device_id", "dev-1"}, {"credential_blob", blob},
                      {"credential_protection", method}, {"disabled", false}});
    }
    // A machine record whose id the next identity load replaces.
    void write_stale_machine() const {
        write_file(machine_file(), R"({"machine_id": "stale", "send_input_x": 0.5, "send_input_y": 0.9})");
    }
    // The stored record holds the device id and the click point (x, x/2).
    void expect_stored(double x, int round) const {
        const Json stored = parse_json(read_file(machine_file()));
        EXPECT_EQ(stored["machine_id"], "dev-1") << "round " << round;
        EXPECT_EQ(stored["send_input_x"], x) << "round " << round;
        EXPECT_EQ(stored["send_input_y"], x / 2) << "round " << round;
    }
};

// Identity loads that re-key the machine record change its id alone: a click
// point saved meanwhile, in this process or another, is still there after.
TEST_F(IdentityRaceTest, ClickPointSavedDuringIdentityLoadsIsKept) {
    constexpr int LOADERS = 3;
    for (int round = 0; round < 20; ++round) {
        write_stale_machine();
        const double x = (round + 1) / 64.0;
        std::latch start(LOADERS + 1);
        std::atomic<int> failures{0};
        auto guarded = [&](const std::function<void()>& action) {
            return [&, action] {
                start.arrive_and_wait();
                try {
                    action();
                } catch (const std::exception&) {
                    ++failures;
                }
            };
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < LOADERS; ++i) threads.emplace_back(guarded([] { load_identity(); }));
        threads.emplace_back(guarded([x] { save_click_point(x, x / 2); }));
        for (auto& t : threads) t.join();
        EXPECT_EQ(failures.load(), 0);
        expect_stored(x, round);
    }
}

#ifndef _WIN32
TEST_F(IdentityRaceTest, ClickPointSavedWhileOtherProcessesLoadTheIdentityIsKept) {
    // One child of each round saves the click point, the others load the
    // identity; a counter shared across the fork tells them apart.
    void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* next = new (shared) std::atomic<int>(0);
    for (int round = 0; round < 10; ++round) {
        write_stale_machine();
        next->store(0);
        const double x = (round + 1) / 64.0;
        const std::vector<std::string> seen = qv::testing::race_in_processes(4, [next, x] {
            if (next->fetch_add(1) == 0) save_click_point(x, x / 2);
            else load_identity();
            return std::string("ok");
        });
        for (const std::string& s : seen) EXPECT_EQ(s, "ok") << "round " << round;
        expect_stored(x, round);
    }
    ::munmap(shared, sizeof(std::atomic<int>));
}
#endif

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
