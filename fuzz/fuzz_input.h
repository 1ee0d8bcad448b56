#pragma once
// Splits one fuzz input into several parts: each part is the text up to the
// next byte 0x1F (unit separator), the last one the rest.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fuzz {

inline std::vector<std::string> split_parts(const std::uint8_t* data, std::size_t size, std::size_t parts) {
    std::vector<std::string> out;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (out.size() + 1 < parts) {
        const auto at = rest.find('\x1f');
        if (at == std::string_view::npos) break;
        out.emplace_back(rest.substr(0, at));
        rest.remove_prefix(at + 1);
    }
    out.emplace_back(rest);
    while (out.size() < parts) out.emplace_back();
    return out;
}

}  // namespace qv::fuzz
