#pragma once
// The per-user folder of the UI Automation client layer's interface
// wrappers: set up at start, emptied after a type-library mismatch.
//
// The compiled client needs no generated wrappers and loads no code from
// this folder; the folder is still set up as the layer's output folder and
// first search-path entry, and clearing touches nothing but the program's
// own `uia_wrappers` folder.

#include <filesystem>
#include <optional>

#include "base/env.h"
#include "platform/uia.h"

namespace qv::source {

constexpr const char* UIA_WRAPPER_DIR_NAME = "uia_wrappers";
// The wrapper layer's marker file; clearing never deletes it.
constexpr const char* UIA_WRAPPER_MARKER = "wrappers.marker";

// %LOCALAPPDATA%\Quorvale\uia_wrappers, or <home>\AppData\Local\... when
// LOCALAPPDATA is unset or empty. Creates nothing.
std::filesystem::path default_uia_wrapper_dir(const Env& env);

// Creates the folder (default: default_uia_wrapper_dir), makes its resolved
// absolute form the output folder and the first search-path entry, and
// returns the folder as given. Errors propagate.
std::filesystem::path ensure_uia_wrapper_cache(platform::UiaApi& uia, const Env& env,
                                               const std::optional<std::filesystem::path>& folder = std::nullopt);

// Empties the output folder when it is the program's own wrapper folder (the
// marker kept, links removed without following them), drops the shared UI
// Automation client and sets the output folder up again. Errors of single
// entries are ignored.
void clear_uia_wrapper_cache(platform::UiaApi& uia, const Env& env);

namespace detail {
void clear_gen_directory(const std::filesystem::path& folder);
}  // namespace detail

}  // namespace qv::source
