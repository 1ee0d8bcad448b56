#include "source/win32mem.h"

#include <functional>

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
    std::vector<std::string_view> lines;
    for (const auto& chunk : chunks) {
        for (std::string_view line : splitlines_views(chunk)) lines.push_back(line);
    }
    return normalize_line_views(lines);
}

std::vector<std::string> normalize_line_views(const std::vector<std::string_view>& lines, std::size_t first) {
    std::vector<std::string> out;
    if (first >= lines.size()) return out;
    // The distinct lines are found with an open-addressing table of indexes
    // into `kept` (views into the caller's text): nothing is allocated per line.
    std::vector<std::string_view> kept;
    kept.reserve(lines.size() - first);
    std::size_t mask = 15;
    while (mask < 2 * (lines.size() - first)) mask = 2 * mask + 1;
    std::vector<std::uint32_t> slots(mask + 1, 0);  // 0: free, else 1 + index into kept
    const std::hash<std::string_view> hash;
    for (std::size_t i = first; i < lines.size(); ++i) {
        const std::string_view line = strip_view(lines[i]);
        if (line.empty()) continue;
        std::size_t k = hash(line) & mask;
        bool seen = false;
        for (; slots[k] != 0; k = (k + 1) & mask) {
            if (kept[slots[k] - 1] == line) {
                seen = true;
                break;
            }
        }
        if (seen) continue;
        kept.push_back(line);
        slots[k] = static_cast<std::uint32_t>(kept.size());
    }
    out.reserve(kept.size());
    for (const std::string_view line : kept) out.emplace_back(line);
    return out;
}

}  // namespace qv::source
