#include "app/records/deploy.h"

#include <atomic>
#include <string_view>
#include <vector>

#include "base/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qv::app {

namespace {

std::atomic<const Env*> g_env{nullptr};

// The name of the development interpreter; an executable whose file name
// contains it is not a packaged build.
constexpr std::string_view kInterpreterName = "python";

}  // namespace

std::optional<std::string> deploy_mode_build() {
#if defined(QV_DEPLOY_MODE_DEV_VARIANT)
    return std::nullopt;
#else
    return std::string("pilot");
#endif
}

const Env& records_env() {
    const Env* env = g_env.load();
    return env ? *env : system_env();
}

ScopedRecordsEnv::ScopedRecordsEnv(const Env& env) : previous_(g_env.exchange(&env)) {}

ScopedRecordsEnv::~ScopedRecordsEnv() { g_env.store(previous_); }

std::optional<std::string> executable_path() {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 || n >= buffer.size()) return std::nullopt;
    int len = WideCharToMultiByte(CP_UTF8, 0, buffer.data(), static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (len <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, buffer.data(), static_cast<int>(n), out.data(), len, nullptr, nullptr);
    return out;
#else
    std::vector<char> buffer(4096);
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(n));
#endif
}

bool frozen_from(bool build_marker, const std::optional<std::string>& executable) {
    if (build_marker) return true;
    std::string exe;
    try {
        exe = lower(executable.value_or(std::string()));
    } catch (...) {
        return false;  // not valid text: not a path we can judge
    }
    constexpr std::string_view suffix = ".exe";
    if (exe.size() < suffix.size() || exe.compare(exe.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    std::size_t cut = exe.find_last_of("\\/");
    std::string name = cut == std::string::npos ? exe : exe.substr(cut + 1);
    if (cut == std::string::npos && name.size() >= 2 && name[1] == ':') name = name.substr(2);
    return name.find(kInterpreterName) == std::string::npos;
}

bool is_frozen_binary() {
#if defined(QV_DEPLOY_MODE_DEV_VARIANT)
    constexpr bool marker = false;
#else
    // The delivered program always runs as its own compiled executable.
    constexpr bool marker = true;
#endif
    return frozen_from(marker, marker ? std::nullopt : executable_path());
}

std::string deploy_mode_from(const std::optional<std::string>& build, bool frozen, const Env& env) {
    try {
        if (lower(strip(build.value_or(std::string()))) == "pilot") return "pilot";
        if (frozen) return "pilot";
        std::optional<std::string> var = env.get("QUORVALE_DEPLOY_MODE");
        std::string value = (var && !var->empty()) ? *var : std::string("dev");
        if (lower(strip(value)) == "pilot") return "pilot";
    } catch (...) {
        // Text that is not valid UTF-8 selects nothing.
    }
    return "dev";
}

std::string get_deploy_mode() {
    return deploy_mode_from(deploy_mode_build(), is_frozen_binary(), records_env());
}

bool is_pilot() { return get_deploy_mode() == "pilot"; }

bool is_dev() { return get_deploy_mode() == "dev"; }

}  // namespace qv::app
