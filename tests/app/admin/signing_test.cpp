// The administrator's Ed25519 signature, its canonical bytes and its keys.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/records/policy.h"
#include "app/records/profile.h"
#include "app/admin/signing.h"
#include "app/admin/support/admin_fixture.h"
#include "base/json.h"

namespace qv::app {
namespace {

using qv::testing::AdminTest;
using qv::testing::FIXED_PRIVATE_KEY;
using qv::testing::FIXED_PUBLIC_KEY;

// The default profile's policy payload, its canonical bytes and its
// signatures under the fixed seed (computed with an independent tool).
const char* DEFAULT_CANONICAL =
    "{\"decision\":\"level\",\"message_template\":\"{instrument} {confirm_token} \xe3\x85\x8e\xe3\x85\x88\","
    "\"mode\":2,\"profile_name\":\"guest\",\"profile_schema_version\":3,\"profile_version\":1,"
    "\"sent_after\":\"one-shot\"}";
const char* DEFAULT_SIGNATURE =
    "nrBAXXt400LtXNM5X9PfTAWY0t8fwX51OSsPQfF9gEwyC0w9uEgxm2T5B1-_U5bxwJS3kJLsZ9ZsTQ0fJ-H3BQ==";
const char* DEFAULT_LEGACY_SIGNATURE =
    "ZZWfRg-Gb0rcn5OIxa4S2EH0UTgvy8x1Za6_I3frTnPXIW8PU6tDNHs_rX5F8ev33_ELl5niidKels98wfdkBw==";

class SigningTest : public AdminTest {
protected:
    std::filesystem::path key_dir() const { return tmp("local") / "Quorvale"; }
};

TEST_F(SigningTest, FixedVectors) {
    Json a = {{"decision", "level"}, {"mode", 2}};
    Json b = {{"mode", 2}, {"decision", "level"}};
    EXPECT_EQ(canonical(a), "{\"decision\":\"level\",\"mode\":2}");
    EXPECT_EQ(canonical(b).size(), 29u);
    EXPECT_EQ(canonical(b), canonical(a));
    EXPECT_EQ(canonical(Json{{"t", "\xed\x95\x9c\n\x01"}}), "{\"t\":\"\xed\x95\x9c\\n\\u0001\"}");

    use_fixed_keys();
    EXPECT_EQ(export_public_key_b64(), FIXED_PUBLIC_KEY);
    Ed25519PrivateKey key = load_or_create_admin_private_key();
    EXPECT_EQ(base64url_encode(key.public_bytes()), FIXED_PUBLIC_KEY);

    Json payload = policy_payload(TraderProfile{});
    EXPECT_EQ(canonical(payload), DEFAULT_CANONICAL);
    EXPECT_EQ(admin_sign_payload(payload), DEFAULT_SIGNATURE);
    EXPECT_TRUE(verify_admin_signature(payload, DEFAULT_SIGNATURE));
    Json legacy = payload;
    legacy.erase("decision");
    EXPECT_EQ(admin_sign_payload(legacy), DEFAULT_LEGACY_SIGNATURE);
}

TEST_F(SigningTest, FirstSigningCreatesTheKeyPairOwnerOnly) {
    Json payload = {{"mode", 2}};
    std::string sig = admin_sign_payload(payload);
    EXPECT_EQ(sig.size(), 88u);
    EXPECT_EQ(sig.substr(86), "==");
    std::string priv = read_file(key_dir() / PRIVATE_KEY_FILE);
    std::string pub = read_file(key_dir() / PUBLIC_KEY_FILE);
    EXPECT_EQ(priv.size(), 44u);
    EXPECT_EQ(pub.size(), 44u);
    struct stat st {};
    ASSERT_EQ(::stat((key_dir() / PRIVATE_KEY_FILE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_TRUE(verify_admin_signature(payload, sig));
    // The stored key is reused; Ed25519 signatures are deterministic.
    EXPECT_EQ(admin_sign_payload(payload), sig);
    EXPECT_EQ(read_file(key_dir() / PRIVATE_KEY_FILE), priv);
    // Without the private key file a new pair replaces the public key too.
    std::filesystem::remove(key_dir() / PRIVATE_KEY_FILE);
    admin_sign_payload(payload);
    EXPECT_NE(read_file(key_dir() / PUBLIC_KEY_FILE), pub);
    EXPECT_FALSE(verify_admin_signature(payload, sig));
}

TEST_F(SigningTest, PrivateKeyForms) {
    Json payload = {{"decision", "excel"}};
    use_fixed_keys();
    std::string expected = admin_sign_payload(payload);
    // Without padding, with blanks around it, and as 64 bytes whose first 32 are the seed.
    std::string seed = admin_detail::b64url_decode_loose(FIXED_PRIVATE_KEY);
    for (std::string text : {std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"),
                             std::string("  ") + FIXED_PRIVATE_KEY + "\n",
                             base64url_encode(seed + admin_detail::b64url_decode_loose(FIXED_PUBLIC_KEY))}) {
        env_.set(PRIVATE_KEY_ENV, text);
        EXPECT_EQ(admin_sign_payload(payload), expected) << text;
    }
    // A key file serves as well when the variable is blank.
    env_.set(PRIVATE_KEY_ENV, "   ");
    write_file(key_dir() / PRIVATE_KEY_FILE, FIXED_PRIVATE_KEY);
    EXPECT_EQ(admin_sign_payload(payload), expected);
}

TEST_F(SigningTest, MalformedPrivateKeyFailsWithoutEchoingIt) {
    for (std::string bad : {std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8xA"),  // 1 over a multiple of 4
                            std::string("AAECAwQFBgcICQoL")}) {                               // too short
        env_.set(PRIVATE_KEY_ENV, bad);
        try {
            admin_sign_payload(Json{{"mode", 1}});
            FAIL() << bad;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()).find(bad.substr(0, 12)), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(std::filesystem::exists(key_dir() / PRIVATE_KEY_FILE));
}

TEST_F(SigningTest, VerificationRefusesWithoutRaising) {
    use_fixed_keys();
    Json payload = policy_payload(TraderProfile{});
    std::string sig = DEFAULT_SIGNATURE;
    EXPECT_TRUE(verify_admin_signature(payload, sig.substr(0, 86)));  // "==" stripped
    Json changed = payload;
    changed["mode"] = 3;
    EXPECT_FALSE(verify_admin_signature(changed, sig));
    EXPECT_FALSE(verify_admin_signature(payload, ""));
    EXPECT_FALSE(verify_admin_signature(payload, sig.substr(0, 80)));
    EXPECT_FALSE(verify_admin_signature(payload, "$$$not base64$$$"));
    EXPECT_FALSE(verify_admin_signature(payload, base64url_encode(std::string(64, 'x'))));
    env_.set(PUBLIC_KEY_ENV, "AAEC");  // a key of the wrong length
    EXPECT_FALSE(verify_admin_signature(payload, sig));
}

TEST_F(SigningTest, PublicKeySources) {
    Json payload = policy_payload(TraderProfile{});
    // Nowhere: CryptoError for the lookup, false for verification.
    EXPECT_THROW(public_key_bytes(), CryptoError);
    EXPECT_FALSE(verify_admin_signature(payload, DEFAULT_SIGNATURE));
    // The program's shipped key, then the per-user key file ahead of it.
    write_file(tmp("program") / "keys" / PUBLIC_KEY_FILE, FIXED_PUBLIC_KEY);
    EXPECT_TRUE(verify_admin_signature(payload, DEFAULT_SIGNATURE));
    write_file(key_dir() / PUBLIC_KEY_FILE, base64url_encode(generate_keypair().second));
    EXPECT_FALSE(verify_admin_signature(payload, DEFAULT_SIGNATURE));
    // The variable wins; blanks count as unset.
    env_.set(PUBLIC_KEY_ENV, FIXED_PUBLIC_KEY);
    EXPECT_TRUE(verify_admin_signature(payload, DEFAULT_SIGNATURE));
    env_.set(PUBLIC_KEY_ENV, "  \t ");
    EXPECT_FALSE(verify_admin_signature(payload, DEFAULT_SIGNATURE));
}

}  // namespace
}  // namespace qv::app
