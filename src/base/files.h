#pragma once
// File helpers: atomic replace, one-write append, UTF-8 read.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/value.h"

namespace qv {

class Clock;

struct AtomicWriteOptions {
    // Number of tries of the final replace when it is refused with "access
    // denied" (another process holds the file open on Windows); 1 = no retry.
    int attempts = 1;
    // Pause between tries, waited on `clock` (the system clock when null).
    double pause_seconds = 0.05;
    Clock* clock = nullptr;
};

// Writes text (UTF-8) to path atomically: the parent folders are created,
// the text goes to the sibling "<name>.tmp", is flushed, and one rename
// replaces path. In text mode on Windows "\n" is written as "\r\n".
// Failures throw qv::OSError (FileNotFoundError, PermissionError); the
// temporary file is removed on failure.
void atomic_write_text(const std::filesystem::path& path, std::string_view text,
                       const AtomicWriteOptions& options = {});

// atomic_write_text(path, dump_state(value), options).
void atomic_write_json(const std::filesystem::path& path, const Json& value,
                       const AtomicWriteOptions& options = {});

// Appends line + "\n" with one write() on a descriptor opened for appending
// (the file is created if missing), so appends of several processes never
// interleave. The parent folder must exist.
void append_line(const std::filesystem::path& path, std::string_view line);

// Reads a UTF-8 text file with universal newlines ("\r\n" and "\r" become
// "\n"). Invalid UTF-8 throws qv::ValueError; a missing file
// qv::FileNotFoundError; other failures qv::OSError.
std::string read_text(const std::filesystem::path& path);

// Reads a file's bytes as they are.
std::string read_bytes(const std::filesystem::path& path);

}  // namespace qv
