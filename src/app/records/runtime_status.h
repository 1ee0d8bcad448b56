#pragma once
// The runtime-status record ("runtime_status.json"), through which the
// watcher and the console publish the watcher's state to each other.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file_stamp.h"
#include "base/value.h"

namespace qv::app {

inline constexpr int REPLACE_RETRY_COUNT = 20;
inline constexpr double REPLACE_RETRY_DELAY_SECONDS = 0.05;

struct RuntimeStatus {
    Json state = "STOPPED";
    Json watcher_pid = nullptr;
    Json heartbeat_at = nullptr;
    Json instrument = "";
    Json looking_for = "";
    Json required_qty = nullptr;
    Json last_quote = nullptr;
    Json last_pnl = nullptr;
    Json threshold = nullptr;
    Json last_action = nullptr;
    Json last_error = nullptr;
    Json profile_version = nullptr;
    Json engine_version = "";

    // The thirteen fields in order, values as they stand.
    Json to_dict() const;
    // Keeps the keys that are field names; the others take their defaults.
    static RuntimeStatus from_dict(const Json& data);

    Json* field(const std::string& name);

    bool operator==(const RuntimeStatus&) const = default;
};

const std::array<const char*, 13>& runtime_status_field_names();

// The local time with its UTC offset, to the second ("2026-01-05T09:03:07+09:00").
std::string now_iso(Clock& clock = system_clock());
// "(HH:MM:SS) " followed by text, local time of day.
std::string format_last_action(const std::string& text, Clock& clock = system_clock());
// Ten of the record's fields: state, instrument, looking_for, required_qty,
// threshold, last_quote, last_pnl, last_action, profile_version, engine_version.
Json status_snapshot(const RuntimeStatus& status);

// Stamps status.heartbeat_at and replaces the file through a temporary
// file of its own. Writers of several processes are serialised by a lock file beside
// the target ("runtime_status.json.lock"). A refused replace is tried up to
// 20 times, 0.05 s apart, before the last failure is raised.
void write_runtime_status(RuntimeStatus& status, const std::optional<std::filesystem::path>& path = std::nullopt,
                          Clock& clock = system_clock());

namespace detail {
// write_runtime_status with the final replace step supplied (tests); returns
// the text written.
std::string write_runtime_status_with(
    RuntimeStatus& status, const std::filesystem::path& target, Clock& clock,
    const std::function<void(const std::filesystem::path&, const std::filesystem::path&)>& replace);
}  // namespace detail

// Reads the record; a missing file, unreadable file, invalid JSON or a value
// that is not an object all read as "STOPPED" (invalid JSON, and bytes that
// are not UTF-8, also set last_error "corrupt runtime_status.json").
RuntimeStatus read_runtime_status(const std::optional<std::filesystem::path>& path = std::nullopt);

// The record as read_runtime_status reads it, with the file's bytes as they
// were read (none when there was no file or it could not be read).
struct RuntimeStatusFile {
    RuntimeStatus status;
    std::optional<std::string> bytes;
};
RuntimeStatusFile read_runtime_status_file(const std::optional<std::filesystem::path>& path = std::nullopt);

// The record as one writer that polls it keeps it (the watcher's heartbeat):
// read again only when the file looks changed from outside (its stamp), and
// not written when the record would be byte for byte what the file holds.
class RuntimeStatusKeeper {
public:
    explicit RuntimeStatusKeeper(std::optional<std::filesystem::path> path = std::nullopt) : path_(std::move(path)) {}

    // The record and bytes as read_runtime_status_file reads them.
    const RuntimeStatusFile& read();

    // Stamps status.heartbeat_at and writes the record unless the file, as
    // the last read() found it, holds exactly these bytes. True when written.
    bool write_if_changed(RuntimeStatus& status, Clock& clock = system_clock());

private:
    struct Held {
        RuntimeStatusFile file;
        // The file's bytes are exactly what writing file.status gives.
        bool canonical = false;
    };
    const std::filesystem::path& target();

    std::optional<std::filesystem::path> path_;
    std::vector<std::filesystem::path> files_;  // the one file, as held_ is keyed
    std::string key_;
    Stamped<Held> held_;
};

}  // namespace qv::app
