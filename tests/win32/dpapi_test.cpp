// The user-bound data protection of the Windows build (DPAPI).
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include "base/errors.h"
#include "platform/data_protection.h"

namespace qv::platform {
namespace {

TEST(Win32Dpapi, RoundTripsAnyBytesWithoutKeepingThemInTheClear) {
    auto dpapi = make_win32_dpapi_protection();
    const std::string secrets[] = {
        std::string("device-secret-0123456789abcdef"),
        std::string("\0\x01\xff binary \0", 12),
        std::string("장치 비밀"),
        std::string(),
    };
    for (const auto& secret : secrets) {
        const std::string blob = dpapi->protect(secret, "quorvale device credential");
        EXPECT_NE(blob, secret);
        if (!secret.empty()) {
            EXPECT_EQ(blob.find(secret), std::string::npos);
        }
        EXPECT_EQ(dpapi->unprotect(blob), secret);
    }
}

// The description is stored in the blob as UTF-16 converted from UTF-8, as
// Windows shows it; a byte-wise copy turned each byte of a Korean text into a
// character of its own.
TEST(Win32Dpapi, StoresTheDescriptionAsText) {
    auto dpapi = make_win32_dpapi_protection();
    for (const auto& [utf8, wide] : {std::pair<std::string, std::wstring>{"quorvale device credential",
                                                                          L"quorvale device credential"},
                                     {"장치 자격 증명", L"장치 자격 증명"}}) {
        std::string blob = dpapi->protect("secret", utf8);
        DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
        DATA_BLOB out{0, nullptr};
        LPWSTR description = nullptr;
        ASSERT_TRUE(CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
        EXPECT_EQ(std::wstring(description ? description : L""), wide) << utf8;
        LocalFree(description);
        LocalFree(out.pbData);
    }
}

TEST(Win32Dpapi, RefusesDamagedOrForeignBlobs) {
    auto dpapi = make_win32_dpapi_protection();
    std::string blob = dpapi->protect("device-secret", "quorvale device credential");
    blob[blob.size() - 5] = static_cast<char>(blob[blob.size() - 5] ^ 0x40);
    const std::string bad[] = {blob, std::string("not a protected blob"), std::string()};
    for (const auto& b : bad) {
        try {
            dpapi->unprotect(b);
            ADD_FAILURE() << "accepted a blob of " << b.size() << " bytes";
        } catch (const OSError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("CryptUnprotectData failed", 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace qv::platform
