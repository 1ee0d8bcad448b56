#pragma once
// Build constants and the deployment mode ("dev" or "pilot").
//
// The delivered build fixes the mode to "pilot" at build time. Only a
// dedicated test variant of this library is built without that constant, so
// that the run-time rules (packaged executable, QUORVALE_DEPLOY_MODE) can be
// exercised.

#include <optional>
#include <string>

#include "base/env.h"

namespace qv::app {

// The engine version carried by status records, audit records, requests and pages.
inline constexpr const char* ENGINE_VERSION = "0.7.0";
// The layout version stamped into every saved trader profile.
inline constexpr int PROFILE_SCHEMA_VERSION = 3;

// The build-time deployment constant: "pilot" in the delivered build, absent
// in the dev test variant.
std::optional<std::string> deploy_mode_build();

// Whether the process runs as a packaged executable rather than under a
// development interpreter.
bool is_frozen_binary();
// The deployment mode of this process, "dev" or "pilot", worked out anew on
// every call. Never throws.
std::string get_deploy_mode();
bool is_pilot();
bool is_dev();

// The rules behind the two functions above, with their inputs made explicit.
//   build: the build constant; frozen: the packaged-executable answer;
//   env: where QUORVALE_DEPLOY_MODE is read.
std::string deploy_mode_from(const std::optional<std::string>& build, bool frozen, const Env& env);
//   build_marker: the compiled-build marker; executable: the running image's path.
bool frozen_from(bool build_marker, const std::optional<std::string>& executable);
// The full path of the running executable image (UTF-8), when it can be found.
std::optional<std::string> executable_path();

// The environment that the records modules read (LOCALAPPDATA, the home
// folder, QUORVALE_DEPLOY_MODE). The process environment unless a test has
// installed another one.
const Env& records_env();

// Installs env as the records environment for the lifetime of the guard.
class ScopedRecordsEnv {
public:
    explicit ScopedRecordsEnv(const Env& env);
    ~ScopedRecordsEnv();
    ScopedRecordsEnv(const ScopedRecordsEnv&) = delete;
    ScopedRecordsEnv& operator=(const ScopedRecordsEnv&) = delete;

private:
    const Env* previous_;
};

}  // namespace qv::app
