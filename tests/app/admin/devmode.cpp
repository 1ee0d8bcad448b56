// The dev deployment rules of the administration link (built only into the
// dev test variant).

#include <gtest/gtest.h>

#include "app/admin/client.h"
#include "app/admin/credential.h"
#include "app/records/deploy.h"
#include "app/admin/device.h"
#include "app/admin/policy_poller.h"
#include "app/records/profile.h"
#include "app/admin/profile_signature.h"
#include "app/records/profile_store.h"
#include "app/admin/signing.h"
#include "app/admin/support/admin_fixture.h"
#include "app/admin/support/fake_admin_server.h"
#include "base/json.h"
#include "base/random.h"

namespace qv::app {
namespace {

using qv::testing::AdminTest;
using qv::testing::Endpoint;
using qv::testing::FakeAdminServer;

class DevModeTest : public AdminTest {
protected:
    void SetUp() override {
        AdminTest::SetUp();
        ASSERT_TRUE(is_dev());
    }
    std::filesystem::path dev_dir() const { return tmp("local") / "Quorvale-dev"; }
};

TEST_F(DevModeTest, UnsignedProfilesPassOnlyWithoutServer) {
    TraderProfile odd;
    odd.mode = 9;
    EXPECT_EQ(verify_error(odd, std::nullopt), "");
    EXPECT_EQ(verify_error(odd, ""), "");
    env_.set("QUORVALE_ADMIN_URL", "http://admin.local");
    EXPECT_EQ(verify_error(odd, std::nullopt), "Profile signature required");
    env_.set("QUORVALE_ADMIN_URL", "  ");
    // A present signature is held to, and with no key anywhere it is invalid.
    EXPECT_EQ(verify_error(odd, "abc"), "Profile signature invalid");
    // Local signing acts as the administrator: keys in "Quorvale", not "Quorvale-dev".
    std::string sig = sign_profile_dict(odd);
    EXPECT_TRUE(std::filesystem::exists(tmp("local") / "Quorvale" / PRIVATE_KEY_FILE));
    EXPECT_FALSE(std::filesystem::exists(dev_dir() / PRIVATE_KEY_FILE));
    EXPECT_EQ(verify_error(odd, sig), "");
    env_.set("QUORVALE_DEPLOY_MODE", "pilot");
    EXPECT_EQ(verify_error(odd, std::nullopt), "Profile signature required");
}

TEST_F(DevModeTest, PlainHttpIsAllowed) {
    EXPECT_EQ(require_admin_url("http://admin.local/"), "http://admin.local");
    FakeAdminServer plain(false);
    DeviceRecord device = load_identity().second;
    plain.register_device(device.device_id, get_device_credential_bytes(device));
    EXPECT_EQ(fetch_policy(plain.base_url(), device), Json({{"enabled", true}}));
    EXPECT_TRUE(plain.requests().at(0).auth_ok);
    env_.set("QUORVALE_DEPLOY_MODE", "PILOT ");
    EXPECT_THROW(fetch_policy(plain.base_url(), device), AdminClientError);
    EXPECT_EQ(plain.requests().size(), 1u);
}

TEST_F(DevModeTest, PlaintextDevCredentialIsReadAsItIs) {
    std::filesystem::create_directories(dev_dir());
    write_file(dev_dir() / "device.json",
               Json({{"machine_id", "m"}, {"device_id", "m"}, {"credential_blob", base64url_encode("dev-secret")},
                     {"credential_protection", "plaintext_dev"}})
                   .dump());
    DeviceRecord device = load_or_create_device();
    EXPECT_EQ(device.credential_protection, "plaintext_dev");
    EXPECT_EQ(get_device_credential_bytes(device), "dev-secret");
}

TEST_F(DevModeTest, CheckWithoutServerOnlyNeedsALoadableProfile) {
    EXPECT_EQ(check_policy_or_stop().value_or("").rfind("Profile not found: ", 0), 0u);
    TraderProfile p;
    save_profile_raw(p);
    DeviceRecord device = load_identity().second;
    device.disabled = true;
    save_device(device);
    EXPECT_EQ(check_policy_or_stop(), std::nullopt);
}

}  // namespace
}  // namespace qv::app
