#include "app/records/defaults.h"

#include "app/records/paths.h"

namespace qv::app {

std::filesystem::path DeveloperDefaults::stop_flag() const { return stop_flag_path(); }

std::filesystem::path DeveloperDefaults::log_path() const { return qv::app::log_path(); }

}  // namespace qv::app
