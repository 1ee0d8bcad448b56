#include "base/random.h"

#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"

namespace {

std::string seq(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(i);
    return s;
}

TEST(Uuid4, CanonicalTextWithVersionAndVariantBits) {
    EXPECT_EQ(qv::uuid4_from_bytes(seq(16)), "00010203-0405-4607-8809-0a0b0c0d0e0f");
    EXPECT_EQ(qv::uuid4_from_bytes(std::string(16, '\xff')), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_THROW(qv::uuid4_from_bytes("short"), qv::ValueError);

    const std::string a = qv::system_random().uuid4();
    const std::string b = qv::system_random().uuid4();
    ASSERT_EQ(a.size(), 36u);
    EXPECT_NE(a, b);
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(a[i], '-');
        } else {
            EXPECT_NE(std::string("0123456789abcdef").find(a[i]), std::string::npos) << a;
        }
    }
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;
}

TEST(SystemRandom, GivesTheAskedNumberOfFreshBytes) {
    const std::string a = qv::system_random().bytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, qv::system_random().bytes(32));
    EXPECT_EQ(qv::system_random().bytes(0), "");
}

TEST(Base64, EncodesBothAlphabetsWithPadding) {
    const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
    const char* encoded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(qv::base64_encode(plain[i]), encoded[i]);
        EXPECT_EQ(qv::base64_decode(encoded[i]), plain[i]);
    }
    EXPECT_EQ(qv::base64_encode("\xfb\xff"), "+/8=");
    EXPECT_EQ(qv::base64url_encode("\xfb\xff"), "-_8=");
    EXPECT_EQ(qv::base64url_encode(seq(32)), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
}

TEST(Base64, DecodesLenientlyWhenPaddingIsAppended) {
    // Readers append "==" so that padding is optional on input.
    EXPECT_EQ(qv::base64url_decode("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=" "=="), seq(32));
    EXPECT_EQ(qv::base64url_decode("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8" "=="), seq(32));
    EXPECT_EQ(qv::base64url_decode("-_8==="), "\xfb\xff");
    EXPECT_EQ(qv::base64url_decode("+/8==="), "\xfb\xff");
    EXPECT_EQ(qv::base64url_decode("Zm9v\nYmFy=="), "foobar");  // characters outside the alphabet are skipped
    EXPECT_EQ(qv::base64url_decode("Zg==Zm9v"), "f");           // complete padding ends the data

    const struct {
        const char* text;
        const char* message;
    } bad[] = {
        {"abcde==", "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4"},
        {"abc", "Incorrect padding"},
        {"Zg=", "Incorrect padding"},
        {"한", "string argument should contain only ASCII characters"},
    };
    for (const auto& c : bad) {
        try {
            qv::base64url_decode(c.text);
            ADD_FAILURE() << c.text;
        } catch (const qv::ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_THROW(qv::base64_decode("-_8="), qv::ValueError);  // not the standard alphabet
}

TEST(HexLower, TwoLowerCaseDigitsPerByte) {
    EXPECT_EQ(qv::hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    EXPECT_EQ(qv::hex_lower(""), "");
}

}  // namespace
