#pragma once
// The platform's user-bound data protection (Windows DPAPI): a secret becomes
// an opaque blob that only the same user account can turn back.

#include <memory>
#include <string>
#include <string_view>

namespace qv::platform {

// protect() and unprotect() throw qv::OSError on failure (a blob of another
// user, a damaged blob).
class UserDataProtection {
public:
    virtual ~UserDataProtection() = default;
    virtual std::string protect(std::string_view data, std::string_view description) = 0;
    virtual std::string unprotect(std::string_view blob) = 0;
};

#ifdef _WIN32
// Windows DPAPI (CryptProtectData / CryptUnprotectData, never prompting).
std::shared_ptr<UserDataProtection> make_win32_dpapi_protection();
#endif

}  // namespace qv::platform
