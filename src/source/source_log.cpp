#include "source/source_log.h"

#include "core/logger.h"

namespace qv::source::detail {

void log_info(std::string_view fmt, const std::vector<Json>& args) { core::get_logger().info(fmt, args); }

}  // namespace qv::source::detail
