#pragma once
// Logging of the chat source readers through the shared watcher logger.

#include <string_view>
#include <vector>

#include "base/value.h"

namespace qv::source::detail {

// Logs fmt % args at level INFO on the shared logger.
void log_info(std::string_view fmt, const std::vector<Json>& args);

}  // namespace qv::source::detail
