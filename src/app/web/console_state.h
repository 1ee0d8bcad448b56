#pragma once
// The console's own state: the folders of the page, the address being
// served, the console token and the applied-profile test.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/records/profile.h"
#include "base/random.h"

namespace qv::web {

// Watcher states in which the console may change the profile.
bool is_idle_state(const std::string& state);

// Where the page's files live below the program's root folder:
// app/web/templates, app/web/static and shared.
struct ConsoleDirs {
    std::filesystem::path templates;
    std::filesystem::path static_dir;
    std::filesystem::path shared;

    static ConsoleDirs under(const std::filesystem::path& program_root);
};

// The console token of this installation ("web_token.txt" in the data
// folder): read when the file holds one, else 24 random bytes as unpadded
// URL-safe Base64 (32 characters), written alone and readable by the owner
// only. Errors of reading or writing the file propagate.
std::string load_or_create_token(Random& random = system_random(),
                                 const std::optional<std::filesystem::path>& path = std::nullopt);

// Whether two tokens are equal, in time that does not depend on where they differ.
bool tokens_equal(const std::string& offered, const std::string& expected);

// The stored profile when its stored signature verifies; nullopt when the
// profile is missing, invalid or not JSON, or the signature does not
// verify. Other errors (files that cannot be read) propagate.
std::optional<app::TraderProfile> verified_signed_profile();
// (true, profile) or (false, nullopt).
std::pair<bool, std::optional<app::TraderProfile>> authorized_profile();

// The address being served and the once-only "Stopped" flag of one run.
struct ServeState {
    std::string host = "localhost";
    int port = 8765;
    std::atomic<bool> stopped_audited{false};
};

}  // namespace qv::web
