// The profile signature file, local signing, the verification rules and the
// storing of an approved profile.

#include <gtest/gtest.h>

#include "app/records/policy.h"
#include "app/records/profile.h"
#include "app/admin/profile_signature.h"
#include "app/records/profile_store.h"
#include "app/admin/signing.h"
#include "app/admin/support/admin_fixture.h"
#include "app/admin/device.h"
#include "base/json.h"

namespace qv::app {
namespace {

using qv::testing::AdminTest;

class ProfileSignatureTest : public AdminTest {
protected:
    void SetUp() override {
        AdminTest::SetUp();
        use_fixed_keys();
    }
    std::filesystem::path sig_file() const { return data_dir() / "profile.json.sig"; }
};

TEST_F(ProfileSignatureTest, SignatureFile) {
    EXPECT_EQ(profile_signature_path(), data_dir() / "profile.json.sig");
    EXPECT_EQ(profile_signature_path(tmp("x") / "p"), tmp("x") / "p.sig");
    EXPECT_EQ(load_profile_signature(), std::nullopt);
    clear_profile_signature();  // nothing to delete: no error

    std::string sig = sign_profile_dict(TraderProfile{});
    save_profile_signature("  " + sig + " \n");
    EXPECT_EQ(read_file(sig_file()), sig + "\n");
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "profile.json.sig.tmp"));
    write_file(sig_file(), sig + "\r\n");
    EXPECT_EQ(load_profile_signature(), sig);
    write_file(sig_file(), "");
    EXPECT_EQ(load_profile_signature(), "");
    EXPECT_THROW(save_profile_signature("sig\xc3\xa9"), ValueError);
    EXPECT_EQ(read_file(sig_file()), "");
    clear_profile_signature();
    EXPECT_FALSE(std::filesystem::exists(sig_file()));
}

TEST_F(ProfileSignatureTest, VerificationRules) {
    TraderProfile profile;
    std::string sig = sign_profile_dict(profile);
    EXPECT_EQ(verify_error(profile, sig), "");
    EXPECT_EQ(verify_error(profile, std::nullopt), "Profile signature required");
    EXPECT_EQ(verify_error(profile, ""), "Profile signature required");

    // Changes the payload normalises away, and runtime changes, keep it valid.
    TraderProfile same = profile;
    same.profile_name = "  guest ";
    same.sent_after = "ONE-SHOT";
    same.instrument = "30-1";
    same.level_lo = "55";
    EXPECT_EQ(verify_error(same, sig), "");
    for (auto change : {+[](TraderProfile& p) { p.mode = 3; }, +[](TraderProfile& p) { p.profile_version = 2; },
                        +[](TraderProfile& p) { p.message_template = "x"; },
                        +[](TraderProfile& p) { p.decision = "excel"; },
                        +[](TraderProfile& p) { p.profile_schema_version = 2; }}) {
        TraderProfile changed = profile;
        change(changed);
        EXPECT_EQ(verify_error(changed, sig), "Profile signature invalid");
    }
    // With no verification key anywhere a present signature is invalid.
    env_.unset(PUBLIC_KEY_ENV);
    EXPECT_EQ(verify_error(profile, sig), "Profile signature invalid");
}

TEST_F(ProfileSignatureTest, LegacySignatureWithoutDecision) {
    TraderProfile level;
    Json legacy = policy_payload(level);
    legacy.erase("decision");
    std::string sig = admin_sign_payload(legacy);
    EXPECT_EQ(verify_error(level, sig), "");
    TraderProfile excel = level;
    excel.decision = "excel";
    EXPECT_EQ(verify_error(excel, sig), "Profile signature invalid");
}

TEST_F(ProfileSignatureTest, ApprovedProfileIsStoredOnlyWhenItsStoredFormVerifies) {
    ProfileSignatureOps ops = profile_signature_ops();
    TraderProfile approved;
    approved.profile_version = 7;
    approved.sent_after = " Exit ";
    TraderProfile as_stored = approved;
    as_stored.profile_schema_version = 3;
    as_stored.sent_after = "one-shot";
    std::string sig = sign_profile_dict(as_stored);
    apply_signed_profile(approved, sig, ops);
    EXPECT_EQ(load_profile_signature(), sig);
    TraderProfile loaded = load_profile();
    EXPECT_EQ(loaded.profile_version, 7);
    EXPECT_EQ(verify_error(loaded, load_profile_signature()), "");

    // Signed over schema 2: it would be stored as 3 and never verify again,
    // so it is refused before anything is written.
    TraderProfile old_schema;
    old_schema.profile_version = 8;
    old_schema.profile_schema_version = 2;
    std::string old_sig = sign_profile_dict(old_schema);
    EXPECT_THROW(apply_signed_profile(old_schema, old_sig, ops), AuthorizationError);
    EXPECT_EQ(load_profile().profile_version, 7);
    EXPECT_EQ(load_profile_signature(), sig);

    // A bad signature changes neither file.
    TraderProfile other;
    other.profile_version = 9;
    EXPECT_THROW(apply_signed_profile(other, sig, ops), AuthorizationError);
    EXPECT_EQ(load_profile().profile_version, 7);

}

}  // namespace
}  // namespace qv::app
