#include "app/web/console_state.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "app/admin/device.h"
#include "app/admin/profile_signature.h"
#include "app/records/paths.h"
#include "app/records/profile_store.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/repr.h"
#include "base/text.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qv::web {

bool is_idle_state(const std::string& state) {
    return state.empty() || state == "SENT" || state == "DONE" || state == "STOPPED" || state == "ERROR";
}

ConsoleDirs ConsoleDirs::under(const std::filesystem::path& program_root) {
    ConsoleDirs dirs;
    dirs.templates = program_root / "app" / "web" / "templates";
    dirs.static_dir = program_root / "app" / "web" / "static";
    dirs.shared = program_root / "shared";
    return dirs;
}

namespace {

std::string unpadded_b64url(const std::string& bytes) {
    std::string text = base64url_encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// Writes the token alone, owner-only from the moment the file exists, and
// replaces the file in one step so that a crash never leaves half a token.
void write_token_file(const std::filesystem::path& path, const std::string& token) {
    AtomicWriteOptions options;
    options.owner_only = true;
    atomic_write_text(path, token, options);
}

}  // namespace

std::string load_or_create_token(Random& random, const std::optional<std::filesystem::path>& path) {
    const std::filesystem::path file = path ? *path : app::local_token_path();
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) {
        std::string text = strip(read_text(file));
        if (!text.empty()) return text;
    }
    std::string token = unpadded_b64url(random.bytes(24));
    write_token_file(file, token);
    return token;
}

bool tokens_equal(const std::string& offered, const std::string& expected) {
    if (offered.size() != expected.size()) return false;
    return CRYPTO_memcmp(offered.data(), expected.data(), expected.size()) == 0;
}

std::optional<app::TraderProfile> verified_signed_profile() {
    app::TraderProfile profile;
    try {
        profile = app::load_profile();
    } catch (const ValueError&) {
        // Missing, invalid, or a file that is not JSON at all: not applied.
        return std::nullopt;
    }
    try {
        app::verify_signed_profile(profile, app::load_profile_signature());
    } catch (const app::AuthorizationError&) {
        return std::nullopt;
    }
    return profile;
}

std::pair<bool, std::optional<app::TraderProfile>> authorized_profile() {
    auto profile = verified_signed_profile();
    if (!profile) return {false, std::nullopt};
    return {true, std::move(profile)};
}

}  // namespace qv::web
