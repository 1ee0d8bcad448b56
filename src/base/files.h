#pragma once
// File helpers: atomic replace, one-write append, a stream opened for
// writing, UTF-8 read, and UTF-8 text <-> path conversion.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/value.h"

namespace qv {

class Clock;

// A path from UTF-8 text, and the UTF-8 text of a path. (On Windows a path
// built straight from a std::string would read it in the ANSI code page.)
std::filesystem::path utf8_path(std::string_view text);
std::string path_text(const std::filesystem::path& path);

// Creates a folder with its parents. A folder that exists already, or that a
// concurrent caller creates meanwhile, is no error; a failure throws
// qv::PermissionError or qv::OSError with the "[Errno N] ..." text.
void make_dirs(const std::filesystem::path& folder);

// Moves `from` over `to` in one step, replacing `to` if it exists; on
// Windows the move reaches the disk before the call returns. A reader of
// `to` in this program does not hold up the replace: files are opened for
// reading with sharing for deletion, and no file handle is inherited by
// child processes.
// Throws qv::PermissionError when access is denied (on Windows also when
// another process holds the target open), qv::FileNotFoundError when `from`
// or the folder is missing, qv::OSError otherwise.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

struct AtomicWriteOptions {
    // Number of tries of the final replace when it is refused with access
    // denied (PermissionError); 1 = no retry. After every refused try the
    // writer pauses pause_seconds on `clock` (the system clock when null);
    // when all tries are refused the last error is thrown.
    int attempts = 1;
    double pause_seconds = 0.05;
    Clock* clock = nullptr;
    // The replace step; replace_file when empty. Tests put a failing one here.
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> replace;
    // Whether the temporary file reaches the disk before it replaces the
    // target (and, outside Windows, the folder entry after the replace), so
    // that a power cut leaves the old or the new content, never an empty or
    // partial file. Only a record that is rewritten many times a second and
    // rebuilt at every start may turn this off.
    bool durable = true;
    // Whether the file is readable and writable by its owner only (mode 0600
    // from the moment the temporary file exists, outside Windows; on Windows
    // the per-user folder's access list covers it). For secrets.
    bool owner_only = false;
};

// Writes text (UTF-8) to path atomically: the parent folders are created,
// the text goes to a sibling temporary file of its own, created afresh for
// this write ("<file name>.<12 hex digits>.tmp"), and one replace moves it
// over path. Writers of one file in several threads or processes therefore
// never touch each other's temporary file: each replace puts one writer's
// whole text in place, and the last replace wins. In text mode on Windows
// "\n" is written as "\r\n". Failures throw qv::OSError (FileNotFoundError,
// PermissionError) and leave the target as it was; the temporary file of a
// failed write is removed. Temporary files that a killed writer left behind
// are removed once they are ten minutes old (checked at the first write to
// the target in each process), and "<file name>.tmp" of earlier versions at
// every write.
void atomic_write_text(const std::filesystem::path& path, std::string_view text,
                       const AtomicWriteOptions& options = {});

// atomic_write_text(path, dump_state(value), options).
void atomic_write_json(const std::filesystem::path& path, const Json& value,
                       const AtomicWriteOptions& options = {});

// Appends line + "\n" (text mode: "\r\n" on Windows) with one write on a
// descriptor opened for appending (the file is created if missing), so the
// appends of several processes never interleave. The parent folder must exist.
// With durable, the line reaches the disk before the call returns. A write
// that fails part-way (disk full) is cut back off the file, so the file keeps
// its earlier content whole; callers that append concurrently from several
// processes hold a lock around the call for this to be exact.
void append_line(const std::filesystem::path& path, std::string_view line, bool durable = false);

// How open_for_writing treats what the file holds already.
enum class WriteOpen {
    append,   // keep it; every write goes to the end of the file
    replace,  // empty the file first
};

// Opens a file for writing as a binary C stream, creating it when missing;
// the parent folder must exist. As with every file this program opens, the
// handle is not inherited by child processes, and on Windows other processes
// may read, write, rename and delete the file while it is open. The caller
// closes the stream with std::fclose. Failures throw qv::OSError
// (FileNotFoundError, PermissionError) with the "[Errno N] ..." text.
std::FILE* open_for_writing(const std::filesystem::path& path, WriteOpen mode);

// Whether the file exists, is not empty and its last byte ends no line (it
// is neither "\n" nor "\r"): the last line was cut off part-way.
bool ends_mid_line(const std::filesystem::path& path);

// Reads a UTF-8 text file with universal newlines ("\r\n" and "\r" become
// "\n"); a byte-order mark is kept as U+FEFF. Invalid UTF-8 throws
// qv::ValueError; a missing file qv::FileNotFoundError; other failures qv::OSError.
std::string read_text(const std::filesystem::path& path);

// Reads a file's bytes as they are.
std::string read_bytes(const std::filesystem::path& path);

// A file held open for reading in pieces, opened like every reader here
// (shared for reading, writing and deleting, never inherited). Its identity
// and size come from the open handle, so they describe the very file whose
// bytes are read, even while another process replaces the name.
class FileReader {
public:
    // Which file it is: the device and inode (on Windows the volume serial
    // number and the file index). A file put in place by a replace has
    // another identity than the one it replaced.
    struct Identity {
        unsigned long long device = 0, index = 0;
        bool operator==(const Identity& other) const = default;
    };

    // Throws qv::FileNotFoundError when the file is missing, qv::OSError
    // (PermissionError) when it cannot be opened.
    explicit FileReader(const std::filesystem::path& path);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    const Identity& identity() const { return identity_; }
    // The size when the file was opened.
    unsigned long long size() const { return size_; }
    // Reads up to n bytes from offset into data; fewer only at the end of
    // the file. Throws qv::OSError.
    std::size_t read_at(unsigned long long offset, char* data, std::size_t n);

private:
    std::filesystem::path path_;
    int fd_ = -1;
    Identity identity_;
    unsigned long long size_ = 0;
};

// The text read_text gives for a file holding these bytes (same errors).
std::string decode_text(std::string_view bytes);

// The bytes atomic_write_text puts in a file for this text.
std::string text_file_bytes(std::string_view text);

}  // namespace qv
