#pragma once
// Randomness as a seam, and the byte encodings that go with it.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

class Random {
public:
    virtual ~Random() = default;
    // A random UUID version 4 in its text form:
    // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" (lower-case hex, y in 8..b).
    virtual std::string uuid4() = 0;
    // n random bytes.
    virtual std::string bytes(std::size_t n) = 0;
};

// Cryptographically strong randomness (OpenSSL RAND_bytes). Throws
// qv::RuntimeError when the generator fails.
class SystemRandom : public Random {
public:
    std::string uuid4() override;
    std::string bytes(std::size_t n) override;
};

// The process-wide SystemRandom.
Random& system_random();

// The UUID4 text of 16 bytes (version and variant bits are set here).
std::string uuid4_from_bytes(std::string_view sixteen_bytes);

// Standard base64 (+/) and URL-safe base64 (-_), both with "=" padding.
std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);
// Decoders, as lenient as the dynamic language's: characters outside the
// alphabet are skipped (the URL-safe decoder also takes "+" and "/"), and the
// first complete padding ends the data. Padding is required: a caller that
// accepts unpadded text appends "==" first. Non-ASCII text, a lone data
// character past a multiple of four, and missing padding throw qv::ValueError
// ("Incorrect padding", "Invalid base64-encoded string: ...").
std::string base64_decode(std::string_view text);
std::string base64url_decode(std::string_view text);

// Lower-case hex of bytes ("00ff").
std::string hex_lower(std::string_view bytes);

}  // namespace qv
