#pragma once
// The administrator's Ed25519 signature over the canonical JSON bytes of a
// payload, with the keys looked up afresh at every call in the environment,
// the per-user key folder and the program's delivered "keys" folder.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "base/value.h"

namespace qv::app {

// No verification key could be found.
class CryptoError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

inline constexpr const char* PRIVATE_KEY_ENV = "QUORVALE_SIGNING_PRIVATE_KEY";
inline constexpr const char* PUBLIC_KEY_ENV = "QUORVALE_SIGNING_PUBLIC_KEY";
inline constexpr const char* PRIVATE_KEY_FILE = "admin_signing_private.key";
inline constexpr const char* PUBLIC_KEY_FILE = "admin_signing_public.key";

// An Ed25519 private key (owns the OpenSSL key object).
class Ed25519PrivateKey {
public:
    // Builds the key from a raw 32-byte seed; qv::ValueError otherwise.
    static Ed25519PrivateKey from_seed(std::string_view seed32);
    std::string sign(std::string_view message) const;   // 64 bytes
    std::string public_bytes() const;                   // 32 bytes

private:
    Ed25519PrivateKey() = default;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The per-user key folder: LOCALAPPDATA (or the home folder joined with
// "AppData" and "Local") joined with "Quorvale", whatever the deployment
// mode. Created if missing.
std::filesystem::path signing_dir();

// The folder that holds the program (its "keys" folder carries the shipped
// verification key). Defaults to the executable's folder.
std::filesystem::path program_root();
// Replaces the program root (tests); an empty path restores the default.
void set_program_root(const std::filesystem::path& root);

// The canonical signing bytes of a payload.
std::string canonical(const Json& payload);

// A new pair (raw 32-byte private seed, raw 32-byte public key).
std::pair<std::string, std::string> generate_keypair();

Ed25519PrivateKey load_or_create_admin_private_key();

// The verification key's bytes (the first 32 of its decoded text).
// Throws CryptoError when no key is configured anywhere.
std::string public_key_bytes();

// The 88-character padded base64url signature of the payload.
std::string admin_sign_payload(const Json& payload);

// True when the signature verifies over the payload under the public key.
// False for an empty, malformed or foreign signature and for a missing or
// unusable key; a payload that cannot be written as JSON still throws.
bool verify_admin_signature(const Json& payload, std::string_view signature);

std::string export_public_key_b64();

}  // namespace qv::app
