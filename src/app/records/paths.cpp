#include "app/records/paths.h"

#include <optional>

#include "app/records/deploy.h"
#include "base/env.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/repr.h"

namespace qv::app {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
    if (value && !value->empty()) return value;
    return std::nullopt;
}

fs::path home_folder() {
    if (auto home = home_dir(records_env())) return utf8_path(*home);
    throw RuntimeError("Could not determine home directory.");
}

fs::path in_data_dir(const char* name) { return data_dir() / name; }

}  // namespace

fs::path local_app_data() {
    if (auto v = non_empty(records_env().get("LOCALAPPDATA"))) return utf8_path(*v);
    return home_folder() / "AppData" / "Local";
}


fs::path data_dir() {
    fs::path dir = local_app_data() / (get_deploy_mode() == "pilot" ? "Quorvale" : "Quorvale-dev");
    make_dirs(dir);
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
