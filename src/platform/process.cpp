#include "platform/process.h"

#include "base/text.h"

namespace qv::platform {

std::set<std::uint32_t> process_pids(ProcessApi& api, const std::string& image_name) {
    const std::string expected = lower(image_name);
    std::set<std::uint32_t> pids;
    for (const auto& entry : api.enumerate_processes())
        if (lower(entry.image_name.value_or("")) == expected) pids.insert(entry.pid);
    return pids;
}

}  // namespace qv::platform
