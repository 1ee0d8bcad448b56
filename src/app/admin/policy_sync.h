#pragma once
// The administration link's state in the console process (the last pull
// result, the recommended engine version), the enabled-flag sync with the
// administration server, and the poller's log lines.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/admin/client.h"
#include "app/admin/device.h"
#include "base/value.h"

namespace qv::app {

// ---- Log lines of the administration link ("dezav_watcher").
enum class LinkLogLevel { Info, Warning, Error };
using LinkLogSink = std::function<void(LinkLogLevel level, const std::string& message)>;
// Where the lines go. By default, as in the console process, info lines go
// nowhere and warning and error lines reach standard error as bare text.
void set_link_log_sink(LinkLogSink sink);
// Writes fmt with each "%s" replaced by the text form of its value. Never throws.
void link_log(LinkLogLevel level, std::string_view fmt, const std::vector<Json>& args = {}) noexcept;

// ---- State.
// A copy of the last pull result ({} before the first).
Json get_last_profile_sync();
std::string get_recommended_engine_version();
// Replaces the last pull result whole.
void set_last_profile_sync(Json result);
// Forgets both values (a new console process starts this way).
void reset_policy_state();

// Remembers a non-empty "recommended_engine_version" of the policy.
void note_recommended_engine(const Json& policy);

// Whether the server answered that no signed profile exists for this
// device: an answer of the server (a status and a body) whose status is 404
// or whose text holds "not found" or "signed profile required" in any letter
// case. A failure below HTTP (name resolution, connection, TLS, time-out) is
// never such an answer, whatever its text. The poller and the console's
// apply route withdraw the local approval on this answer alone.
bool admin_missing_signed_profile(const AdminClientError& error);

// Deletes the stored profile signature.
void clear_local_auth();

// Applies the policy's "enabled"/"disabled" JSON booleans to the device
// record (saving it when its flag changes). Returns the record to use from
// now on and the enabled value applied (nullopt when the policy says nothing).
std::pair<DeviceRecord, std::optional<bool>> apply_enabled_from_policy(DeviceRecord device, const Json& policy);

// One enabled-flag sync: nothing without QUORVALE_ADMIN_URL; an
// AdminClientError is logged and gives nullopt; other errors propagate.
std::optional<bool> sync_device_enabled_from_admin();

// QUORVALE_ADMIN_URL stripped ("" when unset).
std::string admin_url_setting();

}  // namespace qv::app
