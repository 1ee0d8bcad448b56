// Windows DPAPI behind the credential-protection seam: the blob can be
// unprotected only under the same Windows user account. The program runs
// unattended, so DPAPI may never show a prompt (CRYPTPROTECT_UI_FORBIDDEN):
// where it would need one, the call fails instead.

#include <windows.h>
#include <wincrypt.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/utf.h"
#include "platform/data_protection.h"

namespace qv::platform {

namespace {

std::string last_error_text(const char* what) {
    DWORD code = GetLastError();
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n && buffer) {
        int len = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        text.resize(static_cast<std::size_t>(len > 0 ? len : 0));
        if (len > 0) WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), len, nullptr, nullptr);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    }
    if (buffer) LocalFree(buffer);
    return std::string(what) + " failed: [WinError " + std::to_string(code) + "] " + text;
}

class Win32DpapiProtection : public UserDataProtection {
public:
    std::string protect(std::string_view data, std::string_view description) override {
        DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
        DATA_BLOB out{0, nullptr};
        // The description is UTF-8 text (a Korean one too), stored as UTF-16.
        const std::u16string wide = utf8_to_utf16(description);
        const std::wstring desc(wide.begin(), wide.end());
        if (!CryptProtectData(&in, desc.c_str(), nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
            DWORD code = GetLastError();
            throw OSError(last_error_text("CryptProtectData"), static_cast<int>(code));
        }
        std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
        LocalFree(out.pbData);
        return blob;
    }

    std::string unprotect(std::string_view blob) override {
        DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
        DATA_BLOB out{0, nullptr};
        LPWSTR description = nullptr;
        if (!CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
            DWORD code = GetLastError();
            throw OSError(last_error_text("CryptUnprotectData"), static_cast<int>(code));
        }
        if (description) LocalFree(description);
        std::string data(reinterpret_cast<const char*>(out.pbData), out.cbData);
        SecureZeroMemory(out.pbData, out.cbData);
        LocalFree(out.pbData);
        return data;
    }
};

}  // namespace

std::shared_ptr<UserDataProtection> make_win32_dpapi_protection() {
    return std::make_shared<Win32DpapiProtection>();
}

}  // namespace qv::platform
