#pragma once
// A fixed signing key pair for tests.

namespace qv::testing {

// Seed bytes 00 01 .. 1f and the matching public key.
inline constexpr const char* FIXED_PRIVATE_KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr const char* FIXED_PUBLIC_KEY = "A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=";

}  // namespace qv::testing
