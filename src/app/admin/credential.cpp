#include "app/admin/credential.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "app/records/deploy.h"
#include "base/env.h"
#include "base/files.h"
#include "base/random.h"

namespace qv::app {

namespace {

constexpr std::string_view BLOB_MAGIC = "QVP1";
constexpr std::size_t NONCE_LEN = 12;
constexpr std::size_t TAG_LEN = 16;
constexpr std::size_t KEY_LEN = 32;

std::mutex g_protection_mutex;
std::shared_ptr<UserDataProtection> g_protection;

std::shared_ptr<UserDataProtection> make_platform_protection() {
#ifdef _WIN32
    return platform::make_win32_dpapi_protection();
#else
    return std::make_shared<FileKeyProtection>(default_user_key_file());
#endif
}

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
    CipherCtx() = default;
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
};

const unsigned char* uc(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

[[noreturn]] void fail_protect(const std::string& what) {
    throw OSError("Credential protection failed: " + what);
}

[[noreturn, maybe_unused]] void fail_unprotect() {
    throw OSError("Credential blob cannot be unprotected: it is damaged or was protected for another user");
}

#ifndef _WIN32
std::string read_key_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) return {};
        throw OSError("Cannot read credential key file " + path.string() + ": " + std::strerror(err), err);
    }
    // One byte more than a key: a longer file is damaged too.
    std::array<char, KEY_LEN + 1> key{};
    ssize_t n = ::read(fd, key.data(), key.size());
    int err = errno;
    ::close(fd);
    if (n < 0) throw OSError("Cannot read credential key file " + path.string() + ": " + std::strerror(err), err);
    if (static_cast<std::size_t>(n) != KEY_LEN)
        throw OSError("Credential key file " + path.string() + " is damaged");
    return std::string(key.data(), KEY_LEN);
}
#endif

}  // namespace

bool is_protection_method(std::string_view name) {
    return name == METHOD_DPAPI || name == METHOD_TPM || name == METHOD_PLAINTEXT_DEV;
}

std::filesystem::path default_user_key_file() {
    const Env& env = records_env();
    std::filesystem::path base;
    if (auto xdg = env.get("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
        base = utf8_path(*xdg);
    } else if (auto home = env.get("HOME"); home && !home->empty()) {
        base = utf8_path(*home) / ".config";
    } else {
        base = std::filesystem::path(".config");
    }
    return base / "quorvale" / "credential.key";
}

FileKeyProtection::FileKeyProtection(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

std::string FileKeyProtection::load_or_create_key() {
#ifdef _WIN32
    throw OSError("File-key credential protection is not available on Windows");
#else
    std::string key = read_key_file(key_file_);
    if (!key.empty()) return key;

    std::error_code ec;
    std::filesystem::path dir = key_file_.parent_path();
    if (!dir.empty()) {
        std::filesystem::create_directories(dir, ec);
        if (ec) throw OSError("Cannot create folder " + dir.string() + ": " + ec.message(), ec.value());
    }
    // The key is written to an owner-only temporary file and linked into
    // place, so a concurrent reader never sees a partial key and two
    // creators agree on the first one linked.
    std::string fresh = system_random().bytes(KEY_LEN);
    std::filesystem::path tmp = key_file_;
    tmp += "." + hex_lower(system_random().bytes(6)) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        int err = errno;
        throw OSError("Cannot create credential key file " + tmp.string() + ": " + std::strerror(err), err);
    }
    ssize_t n = ::write(fd, fresh.data(), fresh.size());
    int werr = errno;
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (n != static_cast<ssize_t>(fresh.size()) || !synced) {
        ::unlink(tmp.c_str());
        throw OSError("Cannot write credential key file " + tmp.string() + ": " + std::strerror(werr), werr);
    }
    int rc = ::link(tmp.c_str(), key_file_.c_str());
    int lerr = errno;
    ::unlink(tmp.c_str());
    if (rc != 0 && lerr != EEXIST)
        throw OSError("Cannot create credential key file " + key_file_.string() + ": " + std::strerror(lerr), lerr);
    key = read_key_file(key_file_);
    if (key.empty()) throw OSError("Credential key file " + key_file_.string() + " vanished");
    return key;
#endif
}

std::string FileKeyProtection::protect(std::string_view data, std::string_view /*description*/) {
    std::string key = load_or_create_key();
    std::string nonce = system_random().bytes(NONCE_LEN);
    CipherCtx c;
    if (!c.ctx) fail_protect("no cipher context");
    std::string out(BLOB_MAGIC);
    out += nonce;
    std::string tag(TAG_LEN, '\0');
    std::string cipher(data.size() + 16, '\0');
    int len = 0, total = 0;
    if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_LEN), nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, uc(key), uc(nonce)) != 1 ||
        EVP_EncryptUpdate(c.ctx, nullptr, &len, uc(BLOB_MAGIC), static_cast<int>(BLOB_MAGIC.size())) != 1)
        fail_protect("cipher set-up failed");
    if (!data.empty()) {
        if (EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len, uc(data),
                              static_cast<int>(data.size())) != 1)
            fail_protect("encryption failed");
        total = len;
    }
    if (EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(cipher.data()) + total, &len) != 1)
        fail_protect("encryption failed");
    total += len;
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_LEN), tag.data()) != 1)
        fail_protect("no authentication tag");
    cipher.resize(static_cast<std::size_t>(total));
    out += tag;
    out += cipher;
    return out;
}

std::string FileKeyProtection::unprotect(std::string_view blob) {
#ifdef _WIN32
    (void)blob;
    throw OSError("File-key credential protection is not available on Windows");
#else
    if (blob.size() < BLOB_MAGIC.size() + NONCE_LEN + TAG_LEN || blob.substr(0, BLOB_MAGIC.size()) != BLOB_MAGIC)
        fail_unprotect();
    std::string key = read_key_file(key_file_);
    if (key.empty()) fail_unprotect();  // no key of this user: nothing could have been protected
    std::string_view nonce = blob.substr(BLOB_MAGIC.size(), NONCE_LEN);
    std::string tag(blob.substr(BLOB_MAGIC.size() + NONCE_LEN, TAG_LEN));
    std::string_view cipher = blob.substr(BLOB_MAGIC.size() + NONCE_LEN + TAG_LEN);
    CipherCtx c;
    if (!c.ctx) fail_unprotect();
    std::string plain(cipher.size() + 16, '\0');
    int len = 0, total = 0;
    if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_LEN), nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, uc(key), uc(nonce)) != 1 ||
        EVP_DecryptUpdate(c.ctx, nullptr, &len, uc(BLOB_MAGIC), static_cast<int>(BLOB_MAGIC.size())) != 1)
        fail_unprotect();
    if (!cipher.empty()) {
        if (EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, uc(cipher),
                              static_cast<int>(cipher.size())) != 1)
            fail_unprotect();
        total = len;
    }
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_LEN), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + total, &len) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        fail_unprotect();
    }
    total += len;
    plain.resize(static_cast<std::size_t>(total));
    return plain;
#endif
}

std::shared_ptr<UserDataProtection> user_data_protection() {
    std::lock_guard<std::mutex> lock(g_protection_mutex);
    if (!g_protection) g_protection = make_platform_protection();
    return g_protection;
}

void set_user_data_protection(std::shared_ptr<UserDataProtection> protection) {
    std::lock_guard<std::mutex> lock(g_protection_mutex);
    g_protection = std::move(protection);
}

std::string TpmProtector::protect(std::string_view) {
    throw NotImplementedError("TPM protector not implemented; use DPAPI");
}

std::string TpmProtector::unprotect(std::string_view) {
    throw NotImplementedError("TPM protector not implemented; use DPAPI");
}

std::string DpapiProtector::protect(std::string_view secret) {
    return user_data_protection()->protect(secret, "Quorvale");
}

std::string DpapiProtector::unprotect(std::string_view blob) {
    return user_data_protection()->unprotect(blob);
}

std::unique_ptr<SecretProtector> get_protector(bool /*prefer_tpm*/) {
    return std::make_unique<DpapiProtector>();
}

std::pair<std::string, std::string> protect_secret(std::string_view secret, bool prefer_tpm) {
    auto protector = get_protector(prefer_tpm);
    std::string blob = protector->protect(secret);
    return {base64url_encode(blob), protector->method()};
}

std::string unprotect_secret(std::string_view blob_b64, std::string_view method) {
    if (method == METHOD_TPM) throw NotImplementedError("TPM unprotect not implemented");
    std::string blob = admin_detail::b64url_decode_loose(blob_b64);
    if (method == METHOD_PLAINTEXT_DEV) return blob;
    return DpapiProtector().unprotect(blob);
}

namespace admin_detail {

std::string b64url_decode_loose(std::string_view text) {
    auto value_of = [](char ch) -> int {
        if (ch >= 'A' && ch <= 'Z') return ch - 'A';
        if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
        if (ch >= '0' && ch <= '9') return ch - '0' + 52;
        if (ch == '-') return 62;
        if (ch == '_') return 63;
        return -1;
    };
    std::size_t end = text.find('=');
    std::string_view data = text.substr(0, end);
    if (end != std::string_view::npos) {
        for (char ch : text.substr(end))
            if (ch != '=') throw ValueError("Invalid base64url text: data after padding");
    }
    if (data.size() % 4 == 1)
        throw ValueError("Invalid base64url text: number of data characters (" + std::to_string(data.size()) +
                         ") cannot be 1 more than a multiple of 4");
    std::string out;
    out.reserve(data.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char ch : data) {
        int v = value_of(ch);
        if (v < 0) throw ValueError("Invalid base64url text: character outside the alphabet");
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFFu));
        }
    }
    return out;
}

}  // namespace admin_detail

}  // namespace qv::app
