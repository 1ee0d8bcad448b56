#pragma once
// The per-user data folder and the files kept in it.
//
// Base folder: LOCALAPPDATA, or the home folder joined with "AppData" and
// "Local" when that variable is unset or empty. Folder name: "Quorvale" in
// pilot mode, "Quorvale-dev" otherwise. Every call reads the environment and
// the deployment mode afresh and creates the folder with its parents.

#include <filesystem>
#include <string>

namespace qv::app {

std::filesystem::path data_dir();

std::filesystem::path profile_path();             // "profile.json"
std::filesystem::path machine_path();             // "machine.json"
std::filesystem::path runtime_status_path();      // "runtime_status.json"
std::filesystem::path audit_path();               // "audit.jsonl"
std::filesystem::path device_path();              // "device.json"
std::filesystem::path local_token_path();         // "web_token.txt"
std::filesystem::path audit_cursor_path();        // "audit_cursor.txt"
std::filesystem::path audit_upload_status_path(); // "audit_upload_status.json"
std::filesystem::path stop_flag_path();           // "watcher.stop"
std::filesystem::path log_path();                 // "log.logs"

// The base folder (LOCALAPPDATA or its home fall-back), not created.
std::filesystem::path local_app_data();

}  // namespace qv::app
