#include "app/admin/signing.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "app/admin/credential.h"
#include "app/records/deploy.h"
#include "app/records/paths.h"
#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"

namespace qv::app {

namespace {

constexpr std::size_t KEY_LEN = 32;
constexpr std::size_t SIG_LEN = 64;

std::mutex g_root_mutex;
std::filesystem::path g_program_root;

struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct MdCtx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    MdCtx() = default;
    ~MdCtx() { EVP_MD_CTX_free(ctx); }
    MdCtx(const MdCtx&) = delete;
    MdCtx& operator=(const MdCtx&) = delete;
};

const unsigned char* uc(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// An environment variable, stripped; nullopt when unset or blank.
std::optional<std::string> env_text(const char* name) {
    auto value = records_env().get(name);
    if (!value) return std::nullopt;
    std::string text = strip(*value);
    if (text.empty()) return std::nullopt;
    return text;
}

// The bytes of a key text: stripped, padding made optional, cut to 32
// bytes. Errors name the key's source, never the key.
std::string key_bytes_from_text(std::string_view text, const std::string& source) {
    std::string decoded;
    try {
        decoded = admin_detail::b64url_decode_loose(strip(text));
    } catch (const ValueError&) {
        throw ValueError("Invalid " + source + ": not valid base64url text");
    }
    if (decoded.size() > KEY_LEN) decoded.resize(KEY_LEN);
    return decoded;
}

std::string read_ascii_file(const std::filesystem::path& path) {
    std::string bytes = read_bytes(path);
    for (unsigned char ch : bytes)
        if (ch >= 0x80) throw ValueError("Key file " + path_text(path) + " holds non-ASCII bytes");
    return bytes;
}

bool regular_file_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Writes a key text with no line end, replacing the file in one step after
// it reached the disk, so that a crash never leaves an empty or partial key.
// The private key file is readable by its owner only (on Windows the
// per-user local application-data folder is).
void write_key_file(const std::filesystem::path& path, const std::string& text, bool owner_only) {
    AtomicWriteOptions options;
    options.owner_only = owner_only;
    try {
        atomic_write_text(path, text, options);
    } catch (const OSError& e) {
        throw OSError("Cannot write " + path_text(path) + ": " + e.what(), e.error_number());
    }
}

PkeyPtr public_key_from_bytes(std::string_view raw) {
    if (raw.size() != KEY_LEN) throw ValueError("Verification key must be 32 bytes");
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, uc(raw), raw.size()));
    if (!key) throw ValueError("Verification key is not a valid Ed25519 key");
    return key;
}

}  // namespace

struct Ed25519PrivateKey::Impl {
    PkeyPtr key;
};

Ed25519PrivateKey Ed25519PrivateKey::from_seed(std::string_view seed32) {
    if (seed32.size() != KEY_LEN) throw ValueError("Signing private key must be 32 bytes");
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, uc(seed32), seed32.size()));
    if (!key) throw ValueError("Signing private key is not a valid Ed25519 key");
    Ed25519PrivateKey out;
    out.impl_ = std::make_shared<Impl>();
    out.impl_->key = std::move(key);
    return out;
}

std::string Ed25519PrivateKey::sign(std::string_view message) const {
    MdCtx md;
    std::string sig(SIG_LEN, '\0');
    std::size_t len = sig.size();
    if (!md.ctx || EVP_DigestSignInit(md.ctx, nullptr, nullptr, nullptr, impl_->key.get()) != 1 ||
        EVP_DigestSign(md.ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, uc(message), message.size()) != 1)
        throw RuntimeError("Ed25519 signing failed");
    sig.resize(len);
    return sig;
}

std::string Ed25519PrivateKey::public_bytes() const {
    std::string out(KEY_LEN, '\0');
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(impl_->key.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1)
        throw RuntimeError("Ed25519 public key unavailable");
    out.resize(len);
    return out;
}

std::filesystem::path signing_dir() {
    std::filesystem::path dir = local_app_data() / "Quorvale";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw OSError("Cannot create folder " + path_text(dir) + ": " + ec.message(), ec.value());
    return dir;
}

std::filesystem::path program_root() {
    {
        std::lock_guard<std::mutex> lock(g_root_mutex);
        if (!g_program_root.empty()) return g_program_root;
    }
    if (auto exe = executable_path()) return utf8_path(*exe).parent_path();
    return std::filesystem::current_path();
}

void set_program_root(const std::filesystem::path& root) {
    std::lock_guard<std::mutex> lock(g_root_mutex);
    g_program_root = root;
}

std::string canonical(const Json& payload) { return dump_canonical(payload); }

std::pair<std::string, std::string> generate_keypair() {
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &raw) == 1;
    EVP_PKEY_CTX_free(ctx);
    PkeyPtr key(raw);
    if (!ok || !key) throw RuntimeError("Ed25519 key generation failed");
    std::string priv(KEY_LEN, '\0'), pub(KEY_LEN, '\0');
    std::size_t plen = priv.size(), qlen = pub.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(priv.data()), &plen) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &qlen) != 1)
        throw RuntimeError("Ed25519 key export failed");
    return {priv, pub};
}

Ed25519PrivateKey load_or_create_admin_private_key() {
    if (auto text = env_text(PRIVATE_KEY_ENV))
        return Ed25519PrivateKey::from_seed(key_bytes_from_text(*text, PRIVATE_KEY_ENV));
    std::filesystem::path dir = signing_dir();
    std::filesystem::path priv_path = dir / PRIVATE_KEY_FILE;
    if (regular_file_exists(priv_path))
        return Ed25519PrivateKey::from_seed(key_bytes_from_text(read_ascii_file(priv_path), PRIVATE_KEY_FILE));
    auto [priv, pub] = generate_keypair();
    write_key_file(priv_path, base64url_encode(priv), true);
    write_key_file(dir / PUBLIC_KEY_FILE, base64url_encode(pub), false);
    return Ed25519PrivateKey::from_seed(priv);
}

std::string public_key_bytes() {
    if (auto text = env_text(PUBLIC_KEY_ENV)) return key_bytes_from_text(*text, PUBLIC_KEY_ENV);
    for (const auto& candidate : {signing_dir() / PUBLIC_KEY_FILE, program_root() / "keys" / PUBLIC_KEY_FILE}) {
        if (regular_file_exists(candidate)) return key_bytes_from_text(read_ascii_file(candidate), PUBLIC_KEY_FILE);
    }
    throw CryptoError("No QUORVALE_SIGNING_PUBLIC_KEY configured; cannot verify signatures");
}

std::string admin_sign_payload(const Json& payload) {
    Ed25519PrivateKey key = load_or_create_admin_private_key();
    return base64url_encode(key.sign(canonical(payload)));
}

bool verify_admin_signature(const Json& payload, std::string_view signature) {
    if (signature.empty()) return false;
    std::string message = canonical(payload);
    try {
        PkeyPtr key = public_key_from_bytes(public_key_bytes());
        std::string sig = admin_detail::b64url_decode_loose(std::string(signature));
        if (sig.size() != SIG_LEN) return false;
        MdCtx md;
        if (!md.ctx || EVP_DigestVerifyInit(md.ctx, nullptr, nullptr, nullptr, key.get()) != 1) return false;
        return EVP_DigestVerify(md.ctx, uc(sig), sig.size(), uc(message), message.size()) == 1;
    } catch (const ValueError&) {
        return false;
    } catch (const CryptoError&) {
        return false;
    } catch (const OSError&) {
        return false;
    } catch (const std::filesystem::filesystem_error&) {
        return false;
    }
}

std::string export_public_key_b64() { return base64url_encode(public_key_bytes()); }

}  // namespace qv::app
