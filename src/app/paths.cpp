#include "app/paths.h"

#include <optional>

#include "app/deploy.h"
#include "base/errors.h"
#include "base/repr.h"

namespace qv::app {

namespace fs = std::filesystem;

fs::path path_from_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string path_text(const fs::path& path) {
    std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

namespace {

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
    if (value && !value->empty()) return value;
    return std::nullopt;
}

fs::path home_folder() {
    const Env& env = records_env();
#ifdef _WIN32
    if (auto v = non_empty(env.get("USERPROFILE"))) return path_from_utf8(*v);
    auto drive = non_empty(env.get("HOMEDRIVE"));
    auto home = non_empty(env.get("HOMEPATH"));
    if (home) return path_from_utf8(drive.value_or(std::string()) + *home);
#else
    if (auto v = non_empty(env.get("HOME"))) return path_from_utf8(*v);
#endif
    throw RuntimeError("Could not determine home directory.");
}

fs::path in_data_dir(const char* name) { return data_dir() / name; }

}  // namespace

fs::path local_app_data() {
    if (auto v = non_empty(records_env().get("LOCALAPPDATA"))) return path_from_utf8(*v);
    return home_folder() / "AppData" / "Local";
}

void make_folder(const fs::path& folder) {
    if (folder.empty()) return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec) return;
    // A folder made meanwhile by a concurrent caller is no error.
    std::error_code ec2;
    if (fs::is_directory(folder, ec2)) return;
    std::string message = "[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": " + quoted(path_text(folder));
    if (ec == std::errc::permission_denied) throw PermissionError(message, ec.value());
    throw OSError(message, ec.value());
}

fs::path data_dir() {
    fs::path dir = local_app_data() / (get_deploy_mode() == "pilot" ? "Quorvale" : "Quorvale-dev");
    make_folder(dir);
    return dir;
}

fs::path profile_path() { return in_data_dir("profile.json"); }
fs::path machine_path() { return in_data_dir("machine.json"); }
fs::path runtime_status_path() { return in_data_dir("runtime_status.json"); }
fs::path audit_path() { return in_data_dir("audit.jsonl"); }
fs::path device_path() { return in_data_dir("device.json"); }
fs::path local_token_path() { return in_data_dir("web_token.txt"); }
fs::path audit_cursor_path() { return in_data_dir("audit_cursor.txt"); }
fs::path audit_upload_status_path() { return in_data_dir("audit_upload_status.json"); }
fs::path stop_flag_path() { return in_data_dir("watcher.stop"); }
fs::path log_path() { return in_data_dir("log.logs"); }

}  // namespace qv::app
