#pragma once
// Credential protection: a secret byte string becomes an opaque blob bound to
// the current user (Windows DPAPI; a file-key stand-in on other systems),
// stored as padded base64url text together with the method name.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "platform/data_protection.h"

namespace qv::app {

// The protection method names, stored in the device record and sent to the
// administration server exactly as written here.
inline constexpr std::string_view METHOD_DPAPI = "dpapi";
inline constexpr std::string_view METHOD_TPM = "tpm";
inline constexpr std::string_view METHOD_PLAINTEXT_DEV = "plaintext_dev";

// True for one of the three method names.
bool is_protection_method(std::string_view name);

// An operation that exists by name only.
class NotImplementedError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// The platform's user-bound data protection.
using platform::UserDataProtection;

// Stand-in for systems without DPAPI: AES-256-GCM under a random 32-byte key
// kept in a per-user key file, created owner-only on first use. A blob made
// under another key, or damaged in any byte, fails with qv::OSError.
class FileKeyProtection : public UserDataProtection {
public:
    explicit FileKeyProtection(std::filesystem::path key_file);
    std::string protect(std::string_view data, std::string_view description) override;
    std::string unprotect(std::string_view blob) override;
    const std::filesystem::path& key_file() const { return key_file_; }

private:
    std::string load_or_create_key();
    std::filesystem::path key_file_;
};

// The stand-in's default key file: $XDG_CONFIG_HOME (or ~/.config) /
// "quorvale" / "credential.key".
std::filesystem::path default_user_key_file();

// The protection used by DpapiProtector: the platform's own unless replaced.
std::shared_ptr<UserDataProtection> user_data_protection();
// Replaces the process's protection (tests); null restores the platform's.
void set_user_data_protection(std::shared_ptr<UserDataProtection> protection);

class SecretProtector {
public:
    virtual ~SecretProtector() = default;
    virtual std::string method() const = 0;
    virtual std::string protect(std::string_view secret) = 0;
    virtual std::string unprotect(std::string_view blob) = 0;
};

class TpmProtector : public SecretProtector {
public:
    std::string method() const override { return std::string(METHOD_TPM); }
    std::string protect(std::string_view secret) override;
    std::string unprotect(std::string_view blob) override;
};

class DpapiProtector : public SecretProtector {
public:
    std::string method() const override { return std::string(METHOD_DPAPI); }
    std::string protect(std::string_view secret) override;
    std::string unprotect(std::string_view blob) override;
};

// Always a new DpapiProtector; prefer_tpm is accepted and has no effect.
std::unique_ptr<SecretProtector> get_protector(bool prefer_tpm = false);

// (protected blob as padded base64url, method name).
std::pair<std::string, std::string> protect_secret(std::string_view secret, bool prefer_tpm = false);

// The secret behind a stored blob text and method name.
std::string unprotect_secret(std::string_view blob_b64, std::string_view method = METHOD_DPAPI);

namespace admin_detail {
// Base64url with optional padding: "==" is appended and padding beyond what
// the data needs is ignored. Throws qv::ValueError on a character outside
// the alphabet or a data length that leaves one over a multiple of four.
std::string b64url_decode_loose(std::string_view text);
}  // namespace admin_detail

}  // namespace qv::app
