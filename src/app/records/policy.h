#pragma once
// The policy payload (the part of a profile that the administrator signs)
// and the rules that tie the window titles to the mode.

#include "app/records/profile.h"
#include "base/value.h"

namespace qv::app {

// The seven policy keys with fixed types and normalisation. A version or
// mode without an integer form throws qv::ValueError (not a ProfileError).
Json policy_payload(const Json& profile);
Json policy_payload(const TraderProfile& profile);

// Whether the two policy payloads are equal, value and type.
bool policy_fields_equal(const Json& a, const Json& b);
bool policy_fields_equal(const TraderProfile& a, const TraderProfile& b);

// Sets the window titles that data's mode fixes and returns data. prev_mode
// is the mode before the edit, null when there was no earlier profile.
// On a conversion error data is left unchanged.
Json& apply_mode_window_titles(Json& data, const Json& prev_mode);

// The payload entries followed by the sixteen runtime keys as they stand
// (null when absent).
Json prefs_snapshot(const Json& profile);
Json prefs_snapshot(const TraderProfile& profile);

}  // namespace qv::app
