#pragma once
// The watcher's two process files in the data folder: the stop flag
// ("watcher.stop"), whose mere existence as a regular file asks a running
// watcher to stop, and the pid file beside it ("watcher.pid"), which holds
// the running watcher's process id in decimal ASCII and nothing else.
//
// The console writes the flag ("stop" CR LF) and deletes it before a start;
// the watcher only tests for it and deletes it. The pid file belongs to the
// watcher alone: it writes it at start and deletes it at the end, and only
// when it still holds its own id.
#include <filesystem>
#include <string>

namespace qv::app {

// The stop-flag path with its last suffix replaced by ".pid" (added when it
// has none).
std::filesystem::path pid_file_path(const std::filesystem::path& stop_flag_path);

// Creates the parent folders and writes this process's id over the file.
// Errors (qv::OSError) reach the caller.
void write_pid_file(const std::filesystem::path& path);

// Deletes the file when it is a regular file holding this process's id
// (white space around it allowed). Operating-system errors are logged
// ("Failed to clear pid file %s: %s"), never raised.
void clear_pid_file(const std::filesystem::path& path);

// Deletes the stop flag when it is a regular file. An operating-system error
// is raised (qv::OSError) when required, else logged ("Failed to clear stop
// flag %s: %s").
void clear_stop_flag(const std::filesystem::path& path, bool required = false);

// The console's stop request: creates the parent folders and writes "stop"
// and CR LF over any earlier content, through the files layer (no child
// process inherits the file while it is open, and on Windows the watcher can
// delete it meanwhile). Errors (qv::OSError) reach the caller.
void write_stop_flag(const std::filesystem::path& path);

// Whether a regular file exists at path. Raises nothing.
bool stop_requested(const std::filesystem::path& path);

// This process's id.
long long current_process_id();

}  // namespace qv::app
