#pragma once
// The common ground of the administration-link tests: a private data
// folder, a private environment, a per-test user key for credential
// protection, a virtual clock for request time stamps and captured log lines.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/admin/credential.h"
#include "app/admin/device.h"
#include "app/records/deploy.h"
#include "app/records/profile.h"
#include "app/admin/policy_sync.h"
#include "app/admin/support/fixed_keys.h"
#include "base/clock.h"
#include "base/env.h"

namespace qv::testing {

class AdminTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Installs the fixed key pair in the environment.
    void use_fixed_keys();

    std::filesystem::path tmp(const std::string& name = "") const { return name.empty() ? root_ : root_ / name; }
    std::filesystem::path data_dir() const;  // the pilot data folder
    void write_file(const std::filesystem::path& path, const std::string& text) const;
    std::string read_file(const std::filesystem::path& path) const;

    // The message of the AuthorizationError that verifying the signed
    // profile raises ("" when it verifies).
    static std::string verify_error(const app::TraderProfile& profile, const std::optional<std::string>& signature);

    std::vector<std::pair<app::LinkLogLevel, std::string>> log_lines() const;
    bool logged(const std::string& line) const;

    MapEnv env_;
    VirtualClock clock_{1700000000.0};
    std::shared_ptr<app::FileKeyProtection> protection_;

private:
    std::filesystem::path root_;
    std::unique_ptr<app::ScopedRecordsEnv> env_guard_;
    mutable std::mutex log_mutex_;
    std::vector<std::pair<app::LinkLogLevel, std::string>> lines_;
};

class FakeAdminServer;

// An AdminTest with the fake administration server running and this
// machine's device registered with it.
class AdminServerTest : public AdminTest {
protected:
    AdminServerTest();
    ~AdminServerTest() override;
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<FakeAdminServer> server_;
    app::DeviceRecord device_;
};

}  // namespace qv::testing
