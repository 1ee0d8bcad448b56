#pragma once
// The administrator's signature of the trader profile: kept in a file beside
// the profile ("profile.json.sig"), made with the local administrator key,
// and checked with the deployment mode's rules.

#include <filesystem>
#include <optional>
#include <string>

#include "app/records/profile.h"
#include "app/records/profile_store.h"
#include "base/value.h"

namespace qv::app {

using OptionalPath = std::optional<std::filesystem::path>;

// The profile path (the data folder's when none) with ".sig" appended.
std::filesystem::path profile_signature_path(const OptionalPath& path = std::nullopt);

// The stored signature, stripped; nullopt when there is no signature file.
std::optional<std::string> load_profile_signature(const OptionalPath& path = std::nullopt);

// Stores the stripped signature and one line end, replacing the file whole.
// A non-ASCII signature throws qv::ValueError before the file is touched.
void save_profile_signature(const std::string& signature, const OptionalPath& path = std::nullopt);

// Deletes the signature file; a missing file or a failed delete is no error.
void clear_profile_signature(const OptionalPath& path = std::nullopt);

// The signature over the profile's policy payload (may create the local
// administrator key pair).
std::string sign_profile_dict(const TraderProfile& profile);
std::string sign_profile_dict(const Json& profile);

// Returns when the profile is authorised; AuthorizationError "Profile
// signature required" or "Profile signature invalid" otherwise.
void verify_signed_profile(const TraderProfile& profile, const std::optional<std::string>& signature);

// The operations with which apply_signed_profile stores an approved profile:
// verify_signed_profile, and the signature stored beside the default profile
// file.
ProfileSignatureOps profile_signature_ops();

}  // namespace qv::app
