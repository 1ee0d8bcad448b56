#include "app/admin/support/admin_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/admin/client.h"
#include "app/admin/profile_signature.h"
#include "app/admin/signing.h"
#include "app/admin/support/fake_admin_server.h"

namespace qv::testing {

void AdminTest::SetUp() {
    char tmpl[] = "/tmp/qv-admin-XXXXXX";
    char* dir = mkdtemp(tmpl);
    ASSERT_NE(dir, nullptr);
    root_ = dir;
    env_.set("LOCALAPPDATA", (root_ / "local").string());
    env_.set("HOME", (root_ / "home").string());
    env_guard_ = std::make_unique<app::ScopedRecordsEnv>(env_);
    protection_ = std::make_shared<app::FileKeyProtection>(root_ / "userkey" / "credential.key");
    app::set_user_data_protection(protection_);
    app::set_program_root(root_ / "program");
    app::set_admin_clock(&clock_);
    app::reset_policy_state();
    app::set_link_log_sink([this](app::LinkLogLevel level, const std::string& line) {
        std::lock_guard<std::mutex> lock(log_mutex_);
        lines_.emplace_back(level, line);
    });
}

void AdminTest::TearDown() {
    app::set_link_log_sink(nullptr);
    app::set_admin_transport(nullptr);
    app::set_admin_clock(nullptr);
    app::set_program_root({});
    app::set_user_data_protection(nullptr);
    app::reset_policy_state();
    env_guard_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

void AdminTest::use_fixed_keys() {
    env_.set(app::PRIVATE_KEY_ENV, FIXED_PRIVATE_KEY);
    env_.set(app::PUBLIC_KEY_ENV, FIXED_PUBLIC_KEY);
}

std::filesystem::path AdminTest::data_dir() const { return root_ / "local" / "Quorvale"; }

void AdminTest::write_file(const std::filesystem::path& path, const std::string& text) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string AdminTest::read_file(const std::filesystem::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string AdminTest::verify_error(const app::TraderProfile& profile, const std::optional<std::string>& signature) {
    try {
        app::verify_signed_profile(profile, signature);
        return "";
    } catch (const app::AuthorizationError& e) {
        return e.what();
    }
}

std::vector<std::pair<app::LinkLogLevel, std::string>> AdminTest::log_lines() const {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return lines_;
}

bool AdminTest::logged(const std::string& line) const {
    std::lock_guard<std::mutex> lock(log_mutex_);
    for (const auto& entry : lines_)
        if (entry.second == line) return true;
    return false;
}

AdminServerTest::AdminServerTest() = default;
AdminServerTest::~AdminServerTest() = default;

void AdminServerTest::SetUp() {
    AdminTest::SetUp();
    server_ = std::make_unique<FakeAdminServer>();
    device_ = app::load_identity().second;
    server_->register_device(device_.device_id, app::get_device_credential_bytes(device_));
}

void AdminServerTest::TearDown() {
    server_.reset();
    AdminTest::TearDown();
}

}  // namespace qv::testing
