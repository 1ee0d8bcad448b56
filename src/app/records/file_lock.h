#pragma once
// An exclusive lock on a file beside a shared record, held across processes
// and threads, for the writers of the files that the console and the watcher
// both write.

#include <filesystem>

namespace qv::app::detail {

// Opens (creating it when missing) and locks the file at path until
// destruction; waits while another holder has it. Each holder opens its own
// handle, so threads of one process exclude each other too. Failures throw
// qv::OSError.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    void* handle_ = nullptr;  // Windows: the file handle
    int fd_ = -1;             // elsewhere: the descriptor
};

}  // namespace qv::app::detail
