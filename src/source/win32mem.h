#pragma once
// Access to other processes: finding them by image name, their pointer
// width, and the line clean-up that turns raw chat text into lines.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace qv::source {

constexpr std::uint32_t PROCESS_VM_OPERATION = platform::kProcessVmOperation;
constexpr std::uint32_t PROCESS_VM_READ = platform::kProcessVmRead;
constexpr std::uint32_t PROCESS_VM_WRITE = platform::kProcessVmWrite;
constexpr std::uint32_t PROCESS_QUERY_INFORMATION = platform::kProcessQueryInformation;
constexpr std::uint32_t PROCESS_ACCESS =
    PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_QUERY_INFORMATION;
constexpr std::uint32_t MEM_COMMIT = platform::kMemCommit;
constexpr std::uint32_t MEM_RESERVE = platform::kMemReserve;
constexpr std::uint32_t MEM_RELEASE = platform::kMemRelease;
constexpr std::uint32_t PAGE_READWRITE = platform::kPageReadWrite;

// Ids of the running processes whose image name equals the given name,
// ignoring case (full lower-case mapping; the name is not stripped).
using platform::process_pids;

// Whether the process behind the handle is a 32-bit process. Throws
// qv::RuntimeError "IsWow64Process failed" when the question fails.
bool process_is_32bit(platform::ProcessApi& api, platform::Handle process);

// The stripped, non-blank lines of all chunks, each distinct line once, in
// order of first appearance.
std::vector<std::string> normalize_lines(const std::vector<std::string>& chunks);
// The same over lines already split (views into a text that outlives the
// call), from lines[first] on: only the lines kept are copied.
std::vector<std::string> normalize_line_views(const std::vector<std::string_view>& lines, std::size_t first = 0);

}  // namespace qv::source
