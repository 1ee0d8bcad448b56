#pragma once
// Processes and their memory (kernel32): enumeration by image name, opening
// a process, its pointer width and memory allocated, written, read and freed
// inside it.
//
// These calls return what Windows returns (0 / false on failure) and throw
// only when the process list cannot be taken at all.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/types.h"

namespace qv::platform {

// Access rights and memory flags (Windows SDK values).
constexpr std::uint32_t kProcessVmOperation = 0x0008;
constexpr std::uint32_t kProcessVmRead = 0x0010;
constexpr std::uint32_t kProcessVmWrite = 0x0020;
constexpr std::uint32_t kProcessQueryInformation = 0x0400;
constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;
constexpr std::uint32_t kMemCommit = 0x1000;
constexpr std::uint32_t kMemReserve = 0x2000;
constexpr std::uint32_t kMemRelease = 0x8000;
constexpr std::uint32_t kPageReadWrite = 0x04;

// Mandatory integrity levels (the RID of a token's integrity label).
constexpr std::uint32_t kIntegrityLow = 0x1000;
constexpr std::uint32_t kIntegrityMedium = 0x2000;
constexpr std::uint32_t kIntegrityHigh = 0x3000;
constexpr std::uint32_t kIntegritySystem = 0x4000;

struct ProcessEntry {
    std::uint32_t pid = 0;
    // The executable's file name without its folder ("DEzavMessenger.exe"),
    // UTF-8; absent when it cannot be read.
    std::optional<std::string> image_name;
};

class ProcessApi {
public:
    virtual ~ProcessApi() = default;

    // A snapshot of the running processes (id and image name only). Throws
    // PlatformError when no snapshot can be taken.
    virtual std::vector<ProcessEntry> enumerate_processes() = 0;
    // The image name of one process, absent when it has ended or refuses.
    virtual std::optional<std::string> process_image_name(std::uint32_t pid) = 0;

    // OpenProcess: a process handle, 0 on failure (access denied, no such process).
    virtual Handle open_process(std::uint32_t access, bool inherit, std::uint32_t pid) = 0;
    virtual bool close_handle(Handle handle) = 0;
    // IsWow64Process: false when the call fails; *wow64 is set on success.
    virtual bool is_wow64_process(Handle process, bool* wow64) = 0;

    // VirtualAllocEx: the block's address inside the process, 0 on failure.
    virtual Address virtual_alloc_ex(Handle process, Address address, std::size_t size,
                                     std::uint32_t allocation_type, std::uint32_t protect) = 0;
    virtual bool virtual_free_ex(Handle process, Address address, std::size_t size,
                                 std::uint32_t free_type) = 0;
    virtual bool write_process_memory(Handle process, Address address, const void* data,
                                      std::size_t size, std::size_t* written) = 0;
    virtual bool read_process_memory(Handle process, Address address, void* buffer,
                                     std::size_t size, std::size_t* read) = 0;

    // The integrity level of a process's token (kIntegrityMedium for a
    // program the user started, kIntegrityHigh for one run as
    // administrator); absent when it cannot be read. A process running at a
    // higher level than ours refuses our token queries. pid 0: this process.
    virtual std::optional<std::uint32_t> integrity_level(std::uint32_t pid) = 0;
};

// Ids of the running processes whose image name equals image_name, ignoring
// case (full lower-case mapping; the name is not stripped). A process whose
// name cannot be read counts as named "". Throws like enumerate_processes.
std::set<std::uint32_t> process_pids(ProcessApi& api, const std::string& image_name);

}  // namespace qv::platform
