#include "base/env.h"

#include <cstdlib>

#ifdef _WIN32
#include "base/utf.h"
#endif

namespace qv {

std::optional<std::string> SystemEnv::get(const std::string& name) const {
#ifdef _WIN32
    const std::u16string wide = utf8_to_utf16(name);
    const wchar_t* v = _wgetenv(reinterpret_cast<const wchar_t*>(wide.c_str()));
    if (v == nullptr) return std::nullopt;
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(v)));
#else
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
#endif
}

const Env& system_env() {
    static const SystemEnv env;
    return env;
}

std::optional<std::string> MapEnv::get(const std::string& name) const {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
}

}  // namespace qv
