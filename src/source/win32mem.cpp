#include "source/win32mem.h"

#include <unordered_set>

#include "base/text.h"

namespace qv::source {

bool process_is_32bit(platform::ProcessApi& api, platform::Handle process) {
    if constexpr (sizeof(void*) == 4) {
        return true;
    } else {
        bool wow64 = false;
        if (!api.is_wow64_process(process, &wow64)) throw RuntimeError("IsWow64Process failed");
        return wow64;
    }
}

std::vector<std::string> normalize_lines(const std::vector<std::string>& chunks) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& chunk : chunks) {
        for (const auto& raw : splitlines(chunk)) {
            std::string line = strip(raw);
            if (line.empty() || !seen.insert(line).second) continue;
            out.push_back(std::move(line));
        }
    }
    return out;
}

}  // namespace qv::source
