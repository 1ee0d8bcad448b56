// Credential protection: the user-bound blob, its text form and the method names.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/admin/credential.h"
#include "app/admin/support/admin_fixture.h"
#include "base/random.h"

namespace qv::app {
namespace {

using qv::testing::AdminTest;

class CredentialTest : public AdminTest {};

TEST_F(CredentialTest, ProtectedSecretComesBackAndIsNotStoredInTheClear) {
    for (std::string secret : {std::string(), std::string("x"), std::string(32, '\x07'),
                               std::string("legacy plain credential text")}) {
        auto [text, method] = protect_secret(secret);
        EXPECT_EQ(method, "dpapi");
        std::string blob = admin_detail::b64url_decode_loose(text);
        // A secret long enough not to turn up in random bytes by chance must
        // not stand in the blob.
        if (secret.size() >= 8) {
            EXPECT_EQ(blob.find(secret), std::string::npos);
        }
        EXPECT_EQ(unprotect_secret(text, method), secret);
        // The same text without its padding decodes to the same blob.
        std::string bare = text.substr(0, text.find('='));
        EXPECT_EQ(unprotect_secret(bare), secret);
        if (blob.size() % 3 != 0) {
            EXPECT_EQ(text.back(), '=');
        }
    }
    EXPECT_EQ(protect_secret("s", /*prefer_tpm=*/true).second, "dpapi");
    EXPECT_EQ(get_protector(true)->method(), "dpapi");
}

TEST_F(CredentialTest, KeyFileIsCreatedOwnerOnlyAndReused) {
    auto [text, method] = protect_secret("secret");
    struct stat st {};
    ASSERT_EQ(::stat(protection_->key_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    // A second protection over the same key file (a later process) reads the blob.
    set_user_data_protection(std::make_shared<FileKeyProtection>(protection_->key_file()));
    EXPECT_EQ(unprotect_secret(text, method), "secret");
}

TEST_F(CredentialTest, ForeignOrDamagedBlobFailsCleanly) {
    std::string blob = admin_detail::b64url_decode_loose(protect_secret("top secret").first);
    FileKeyProtection other_user(tmp("other") / "credential.key");
    other_user.protect("make the other key", "Quorvale");
    EXPECT_THROW(other_user.unprotect(blob), OSError);

    FileKeyProtection same_user(protection_->key_file());
    for (std::size_t i : {std::size_t{0}, std::size_t{5}, std::size_t{20}, blob.size() - 1}) {
        std::string damaged = blob;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
        EXPECT_THROW(same_user.unprotect(damaged), OSError) << "byte " << i;
    }
    EXPECT_THROW(same_user.unprotect(blob.substr(0, 10)), OSError);
    EXPECT_THROW(same_user.unprotect(""), OSError);
    // No key file at all: nothing of this user could have been protected.
    FileKeyProtection nobody(tmp("nobody") / "credential.key");
    EXPECT_THROW(nobody.unprotect(blob), OSError);
}

TEST_F(CredentialTest, MethodsOtherThanDpapi) {
    EXPECT_EQ(unprotect_secret(base64url_encode("plain"), "plaintext_dev"), "plain");
    EXPECT_EQ(unprotect_secret("", "plaintext_dev"), "");
    auto [text, method] = protect_secret("abc");
    EXPECT_EQ(unprotect_secret(text, "no-such-method"), "abc");
    try {
        unprotect_secret("!!! not base64 !!!", "tpm");
        FAIL();
    } catch (const NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "TPM unprotect not implemented");
    }
    TpmProtector tpm;
    EXPECT_EQ(tpm.method(), "tpm");
    try {
        tpm.protect("x");
        FAIL();
    } catch (const NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "TPM protector not implemented; use DPAPI");
    }
    EXPECT_THROW(tpm.unprotect("x"), NotImplementedError);
}

TEST(Base64UrlLoose, PaddingIsOptionalAndBadTextFails) {
    struct Case {
        const char* text;
        const char* bytes;
    };
    for (const Case& c : {Case{"QQ", "A"}, Case{"QQ==", "A"}, Case{"QQ====", "A"}, Case{"QUI", "AB"},
                          Case{"QUJD", "ABC"}, Case{"", ""}, Case{"-_8=", "\xfb\xff"}})
        EXPECT_EQ(admin_detail::b64url_decode_loose(c.text), c.bytes) << c.text;
    for (const char* bad : {"Q", "QUJDR", "Q$==", "QQ==QQ", "QQ+/"})
        EXPECT_THROW(admin_detail::b64url_decode_loose(bad), ValueError) << bad;
}

}  // namespace
}  // namespace qv::app
