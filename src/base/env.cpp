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

std::optional<std::string> home_dir(const Env& env) {
    auto non_empty = [&](const char* name) -> std::optional<std::string> {
        auto v = env.get(name);
        if (v && !v->empty()) return v;
        return std::nullopt;
    };
#ifdef _WIN32
    if (auto profile = non_empty("USERPROFILE")) return profile;
    auto path = non_empty("HOMEPATH");
    if (path) return non_empty("HOMEDRIVE").value_or(std::string()) + *path;
    return std::nullopt;
#else
    return non_empty("HOME");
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
