#pragma once
// Reading and writing the trader profile file ("profile.json").

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/records/profile.h"

namespace qv::app {

// Reads the profile (the data folder's file when path is empty), builds it
// with from_dict and checks its policy part. ProfileError "Profile not found:
// {path}" or "Profile must be a JSON object"; JSON and decoding errors pass.
TraderProfile load_profile(const std::optional<std::filesystem::path>& path = std::nullopt);

// Full save: stamps the schema, validates, writes a copy whose version is one
// higher and returns that copy. The record passed in keeps its version.
TraderProfile save_profile(TraderProfile& profile, const std::optional<std::filesystem::path>& path = std::nullopt);

// Save without a version change: stamps the schema, checks the policy part, writes.
void save_profile_raw(TraderProfile& profile, const std::optional<std::filesystem::path>& path = std::nullopt);

// Merges one runtime section ("read", "calc", "write") of data into a copy of
// existing and validates it. Writes nothing.
TraderProfile apply_runtime_section(const TraderProfile& existing, const Json& data, const std::string& section);

// The profile-signature operations that storing an approved profile needs.
// The signing module supplies them (it builds on this one, so it cannot be
// called from here directly).
struct ProfileSignatureOps {
    // Returns when the pair is authorised; throws the signing module's
    // authorisation error otherwise.
    std::function<void(const TraderProfile& profile, const std::optional<std::string>& signature)> verify;
    // Stores the signature beside the default profile file.
    std::function<void(const std::string& signature)> save;
};

// Stores an approved profile with its signature: stamps the current schema
// version, checks the policy part, verifies the pair with ops.verify, writes
// the profile at the default path, then the signature with ops.save. Nothing
// is written when the check or the verification fails; qv::RuntimeError when
// ops lacks an operation.
void apply_signed_profile(TraderProfile& profile, const std::string& signature, const ProfileSignatureOps& ops);

}  // namespace qv::app
