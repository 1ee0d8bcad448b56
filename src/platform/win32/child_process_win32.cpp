// Child processes on Windows: CreateProcessW without a console window, the
// kill-on-close job object, and the process questions by id.
//
// The handle of every child is kept while the child runs: a process object
// with an open handle keeps its id, so the id cannot pass to another process
// while we still call it ours. Once the child has ended its handle is closed
// and the id is remembered as ended.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>
#include <mutex>
#include <set>
#include <string>

#include "base/errors.h"
#include "base/repr.h"
#include "base/utf.h"
#include "platform/child_process.h"

namespace qv::platform {
namespace {

// Not the exit code: a process that ended with code 259 reads as
// STILL_ACTIVE. The handle (opened with SYNCHRONIZE) is signalled once the
// process has ended.
bool still_running(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_TIMEOUT; }

std::wstring wide(const std::string& text) {
    std::u16string s = utf8_to_utf16(text);
    return std::wstring(s.begin(), s.end());
}

std::string narrow(const wchar_t* text, std::size_t n) {
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), n), true);
}

std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n && text) {
        std::wstring s(text, n);
        while (!s.empty() && (s.back() == L'\r' || s.back() == L'\n' || s.back() == L' ')) s.pop_back();
        out = narrow(s.data(), s.size());
    }
    if (text) LocalFree(text);
    if (out.empty()) out = "error " + std::to_string(code);
    return out;
}

[[noreturn]] void raise_call(const char* call) {
    DWORD code = GetLastError();
    throw PlatformError(std::string(call) + " failed: " + system_message(code), static_cast<long>(code));
}

// One argument in the form the C runtime's command-line parser reads back.
void append_argument(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

// A command line split the way the C runtime splits it into argv: the
// program name runs to the next blank, or between quotes when it starts
// with one; later arguments follow the backslash-and-quote rules that
// append_argument writes.
std::vector<std::string> split_command_line(const std::wstring& line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    const std::size_t n = line.size();
    std::wstring current;
    if (i < n && line[i] == L'"') {
        ++i;
        while (i < n && line[i] != L'"') current += line[i++];
        if (i < n) ++i;
    } else {
        while (i < n && line[i] != L' ' && line[i] != L'\t') current += line[i++];
    }
    args.push_back(narrow(current.data(), current.size()));
    for (;;) {
        while (i < n && (line[i] == L' ' || line[i] == L'\t')) ++i;
        if (i >= n) break;
        current.clear();
        bool quoted_part = false;
        while (i < n) {
            if (!quoted_part && (line[i] == L' ' || line[i] == L'\t')) break;
            std::size_t backslashes = 0;
            while (i < n && line[i] == L'\\') {
                ++backslashes;
                ++i;
            }
            if (i < n && line[i] == L'"') {
                current.append(backslashes / 2, L'\\');
                if (backslashes % 2) {
                    current += L'"';
                } else if (quoted_part && i + 1 < n && line[i + 1] == L'"') {
                    current += L'"';  // "" inside quotes: a literal quote
                    ++i;
                } else {
                    quoted_part = !quoted_part;
                }
                ++i;
            } else {
                current.append(backslashes, L'\\');
                if (i < n && !(!quoted_part && (line[i] == L' ' || line[i] == L'\t'))) current += line[i++];
            }
        }
        args.push_back(narrow(current.data(), current.size()));
    }
    return args;
}

// The ntdll pieces the command-line query needs (not all are in the SDK headers).
struct CountedUnicode {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
struct BasicProcessInformation {
    LONG_PTR ExitStatus;
    PVOID PebBaseAddress;
    ULONG_PTR AffinityMask;
    LONG_PTR BasePriority;
    ULONG_PTR UniqueProcessId;
    ULONG_PTR InheritedFromUniqueProcessId;
};
using NtQueryInformationProcessFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kProcessBasicInformation = 0;
constexpr ULONG kProcessCommandLineInformation = 60;  // Windows 8.1 and later
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr LONG kStatusBufferTooSmall = static_cast<LONG>(0xC0000023);
// Where the process parameters and their command line sit in a 64-bit PEB.
constexpr std::size_t kPebProcessParametersOffset = 0x20;
constexpr std::size_t kParametersCommandLineOffset = 0x70;

NtQueryInformationProcessFn nt_query_information_process() {
    static NtQueryInformationProcessFn fn = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll ? reinterpret_cast<NtQueryInformationProcessFn>(
                           reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")))
                     : nullptr;
    }();
    return fn;
}

// The command line through ProcessCommandLineInformation (limited query rights suffice).
std::optional<std::wstring> command_line_by_query(HANDLE process) {
    auto query = nt_query_information_process();
    if (!query) return std::nullopt;
    std::vector<unsigned char> buffer(sizeof(CountedUnicode) + 1024);
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG needed = 0;
        LONG status = query(process, kProcessCommandLineInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                            &needed);
        if (status == kStatusInfoLengthMismatch || status == kStatusBufferTooSmall) {
            buffer.resize(std::max<std::size_t>(needed, buffer.size() * 2));
            continue;
        }
        if (status < 0) return std::nullopt;
        const auto* text = reinterpret_cast<const CountedUnicode*>(buffer.data());
        if (!text->Buffer) return std::wstring();
        return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
    }
    return std::nullopt;
}

// The command line read from the process's own parameters block, for
// systems without the query above (the process must be 64-bit, as ours are).
std::optional<std::wstring> command_line_from_peb(HANDLE process) {
    auto query = nt_query_information_process();
    if (!query) return std::nullopt;
    BasicProcessInformation basic;
    ZeroMemory(&basic, sizeof basic);
    if (query(process, kProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 || !basic.PebBaseAddress)
        return std::nullopt;
    auto read = [process](const void* at, void* into, std::size_t size) {
        SIZE_T got = 0;
        return ReadProcessMemory(process, at, into, size, &got) && got == size;
    };
    const unsigned char* peb = static_cast<const unsigned char*>(basic.PebBaseAddress);
    const unsigned char* params = nullptr;
    if (!read(peb + kPebProcessParametersOffset, &params, sizeof params) || !params) return std::nullopt;
    CountedUnicode text;
    if (!read(params + kParametersCommandLineOffset, &text, sizeof text)) return std::nullopt;
    std::wstring line(text.Length / sizeof(wchar_t), L'\0');
    if (!line.empty() && !read(text.Buffer, line.data(), text.Length)) return std::nullopt;
    return line;
}

std::optional<std::string> image_of(HANDLE process) {
    std::wstring buffer(32768, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) return std::nullopt;
    return narrow(buffer.data(), size);
}

class Win32ChildProcessApi final : public ChildProcessApi {
public:
    ~Win32ChildProcessApi() override {
        // The children's handles only; the job handle stays open on purpose.
        for (auto& entry : running_) CloseHandle(entry.second);
    }

    std::string own_executable() override { return image_of(GetCurrentProcess()).value_or(std::string()); }

    std::uint32_t spawn(const ChildSpec& spec) override {
        std::wstring exe = wide(spec.executable);
        std::wstring line;
        append_argument(line, exe);
        for (const auto& arg : spec.arguments) append_argument(line, wide(arg));
        std::wstring dir = wide(spec.working_dir);

        STARTUPINFOW si;
        ZeroMemory(&si, sizeof si);
        si.cb = sizeof si;
        PROCESS_INFORMATION pi;
        ZeroMemory(&pi, sizeof pi);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                            dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
            DWORD code = GetLastError();
            std::string reason = system_message(code);
            if (!reason.empty() && reason.back() == '.') reason.pop_back();
            std::string message = reason + ": " + quoted(spec.executable);
            if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
                throw FileNotFoundError(message, static_cast<int>(code));
            throw OSError(message, static_cast<int>(code));
        }
        CloseHandle(pi.hThread);
        running_[pi.dwProcessId] = pi.hProcess;
        ended_.erase(pi.dwProcessId);
        return pi.dwProcessId;
    }

    ChildState child_state(std::uint32_t pid) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_.count(pid)) return settle(pid) ? ChildState::Exited : ChildState::Running;
        if (ended_.count(pid)) return ChildState::Exited;
        return ChildState::NotChild;
    }

    std::optional<ChildExit> child_exit(std::uint32_t pid) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_.count(pid) && !settle(pid)) return std::nullopt;
        auto it = ended_.find(pid);
        if (it == ended_.end() || !it->second) return std::nullopt;
        return ChildExit{false, static_cast<long long>(*it->second)};
    }

    std::optional<std::string> process_executable(std::uint32_t pid) override {
        if (!live_unsettled(pid)) return std::nullopt;
        HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
        if (!h) return std::nullopt;
        std::optional<std::string> out;
        if (still_running(h)) out = image_of(h);
        CloseHandle(h);
        return out;
    }

    std::uint32_t own_pid() override { return GetCurrentProcessId(); }

    std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid) override {
        if (!live_unsettled(pid)) return std::nullopt;
        std::optional<std::wstring> line;
        if (HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid)) {
            if (still_running(h)) line = command_line_by_query(h);
            CloseHandle(h);
        }
        if (!line) {
            HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, pid);
            if (!h) return std::nullopt;
            if (still_running(h)) line = command_line_from_peb(h);
            CloseHandle(h);
        }
        if (!line) return std::nullopt;
        return split_command_line(*line);
    }

    std::optional<double> process_creation_time(std::uint32_t pid) override {
        if (!live_unsettled(pid)) return std::nullopt;
        HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
        if (!h) return std::nullopt;
        std::optional<double> out;
        FILETIME created, exited, kernel, user;
        if (still_running(h) &&
            GetProcessTimes(h, &created, &exited, &kernel, &user)) {
            ULARGE_INTEGER ticks;
            ticks.LowPart = created.dwLowDateTime;
            ticks.HighPart = created.dwHighDateTime;
            // 100-nanosecond steps since 1601-01-01 UTC.
            constexpr unsigned long long kEpochTicks = 116444736000000000ULL;
            out = (static_cast<double>(ticks.QuadPart) - static_cast<double>(kEpochTicks)) / 1e7;
        }
        CloseHandle(h);
        return out;
    }

    void terminate(std::uint32_t pid) override { end_process(pid); }

    void kill(std::uint32_t pid) override { end_process(pid); }

    bool wait_exit(std::uint32_t pid, double timeout_seconds) override {
        DWORD ms = timeout_seconds <= 0 ? 0 : static_cast<DWORD>(timeout_seconds * 1000.0);
        HANDLE h = nullptr;
        bool own = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = running_.find(pid);
            if (it != running_.end()) {
                if (!DuplicateHandle(GetCurrentProcess(), it->second, GetCurrentProcess(), &h, SYNCHRONIZE, FALSE, 0))
                    raise_call("DuplicateHandle");
                own = true;
            } else if (ended_.count(pid)) {
                return true;
            }
        }
        if (!own) {
            h = OpenProcess(SYNCHRONIZE, FALSE, pid);
            if (!h) {
                if (GetLastError() == ERROR_INVALID_PARAMETER) return true;  // no such process any more
                raise_call("OpenProcess");
            }
        }
        DWORD r = WaitForSingleObject(h, ms);
        DWORD code = GetLastError();
        CloseHandle(h);
        if (r == WAIT_OBJECT_0) return true;
        if (r == WAIT_TIMEOUT) return false;
        throw PlatformError("WaitForSingleObject failed: " + system_message(code), static_cast<long>(code));
    }

    Handle create_kill_on_close_job() override {
        HANDLE job = CreateJobObjectW(nullptr, nullptr);
        if (!job) raise_call("CreateJobObjectW");
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info;
        ZeroMemory(&info, sizeof info);
        if (!QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info, nullptr)) {
            DWORD code = GetLastError();
            CloseHandle(job);
            SetLastError(code);
            raise_call("QueryInformationJobObject");
        }
        info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
            DWORD code = GetLastError();
            CloseHandle(job);
            SetLastError(code);
            raise_call("SetInformationJobObject");
        }
        return static_cast<Handle>(reinterpret_cast<std::uintptr_t>(job));
    }

    void assign_to_job(Handle job, std::uint32_t pid) override {
        HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, pid);
        if (!process) raise_call("OpenProcess");
        BOOL ok = AssignProcessToJobObject(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(job)), process);
        DWORD code = GetLastError();
        CloseHandle(process);
        if (!ok) {
            SetLastError(code);
            raise_call("AssignProcessToJobObject");
        }
    }

private:
    // False when the id is 0 or names a child of ours that has ended (its id
    // may belong to another process now, which is then asked afresh).
    bool live_unsettled(std::uint32_t pid) {
        if (pid == 0) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        return !(running_.count(pid) && settle(pid));
    }

    // Whether a running child has ended; its handle is closed then. Caller holds the lock.
    bool settle(std::uint32_t pid) {
        auto it = running_.find(pid);
        if (it == running_.end()) return ended_.count(pid) > 0;
        if (WaitForSingleObject(it->second, 0) != WAIT_OBJECT_0) return false;
        DWORD code = 0;
        std::optional<DWORD> exit_code;
        if (GetExitCodeProcess(it->second, &code)) exit_code = code;
        CloseHandle(it->second);
        running_.erase(it);
        ended_[pid] = exit_code;
        return true;
    }

    void end_process(std::uint32_t pid) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto it = running_.find(pid);
        if (it != running_.end()) {
            if (settle(pid)) return;
            if (!TerminateProcess(it->second, 1)) raise_call("TerminateProcess");
            return;
        }
        if (ended_.count(pid)) return;  // its id may belong to another process now
        lock.unlock();
        HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
        if (!h) raise_call("OpenProcess");
        BOOL ok = TerminateProcess(h, 1);
        DWORD code = GetLastError();
        CloseHandle(h);
        if (!ok) {
            SetLastError(code);
            raise_call("TerminateProcess");
        }
    }

    std::mutex mutex_;
    std::map<std::uint32_t, HANDLE> running_;
    std::map<std::uint32_t, std::optional<DWORD>> ended_;  // with the exit code, when known
};

}  // namespace

std::unique_ptr<ChildProcessApi> make_system_child_process_api() {
    return std::make_unique<Win32ChildProcessApi>();
}

}  // namespace qv::platform
