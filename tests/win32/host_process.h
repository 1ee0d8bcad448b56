#pragma once
// Starts the Win32 test host (qv_win32_host.exe, built beside the tests) as a
// separate process inside a kill-on-close job, waits until its windows exist
// and hands out their handles. Destroying the object ends the host.

#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf.h"
#include "win32/host/host_protocol.h"

namespace qv::test {

struct HostOptions {
    std::wstring chat_title = kDefaultChatTitle;
    // Start the Excel stand-in with these workbooks (FullName each) and
    // sheets (comma-separated; "Sheet1" when empty).
    std::vector<std::wstring> workbooks;
    std::wstring sheets;
};

class HostProcess {
public:
    explicit HostProcess(std::wstring chat_title = kDefaultChatTitle)
        : HostProcess(HostOptions{std::move(chat_title), {}, {}}) {}

    explicit HostProcess(const HostOptions& options) : chat_title_(options.chat_title) {
        static std::atomic<int> counter{0};
        const std::wstring event_name = L"Local\\qv-win32-host-" + std::to_wstring(GetCurrentProcessId()) +
                                        L"-" + std::to_wstring(counter++);
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
        if (!ready) fail("CreateEvent");

        job_ = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!job_ || !SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(ready);
            fail("creating the job");
        }

        std::wstring cmd = L"\"" + host_path() + L"\" --chat-title \"" + chat_title_ + L"\" --ready-event \"" +
                           event_name + L"\"";
        for (const auto& book : options.workbooks) cmd += L" --excel \"" + book + L"\"";
        if (!options.sheets.empty()) cmd += L" --sheets \"" + options.sheets + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si,
                            &pi)) {
            CloseHandle(ready);
            fail("starting qv_win32_host.exe");
        }
        process_ = pi.hProcess;
        pid_ = pi.dwProcessId;
        AssignProcessToJobObject(job_, process_);
        ResumeThread(pi.hThread);
        CloseHandle(pi.hThread);

        HANDLE waits[2] = {ready, process_};
        const DWORD got = WaitForMultipleObjects(2, waits, FALSE, 30000);
        CloseHandle(ready);
        if (got != WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(process_, &code);
            stop();
            throw std::runtime_error("the test host did not come up (exit code " + std::to_string(code) + ")");
        }
        find_windows();
    }

    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;
    ~HostProcess() { stop(); }

    DWORD pid() const { return pid_; }
    HANDLE process() const { return process_; }
    const std::wstring& chat_title() const { return chat_title_; }
    HWND chat_room() const { return chat_room_; }
    HWND chat_pane() const { return chat_pane_; }
    HWND input_box() const { return input_box_; }
    HWND notepad() const { return notepad_; }
    HWND notepad_edit() const { return notepad_edit_; }

    // Text is UTF-8; the host stores it as UTF-16. Returns once it is shown.
    void append_chat(std::string_view text) { command(kCmdAppendChat, text); }
    void set_chat(std::string_view text) { command(kCmdSetChat, text); }
    void set_notepad(std::string_view text) { command(kCmdSetNotepad, text); }
    // A command for the Excel stand-in (host_protocol.h), e.g. "num 1 Sheet1!B5 3.5".
    void excel(std::string_view command_text) { command(kCmdExcel, command_text); }
    // The host's windows stop answering messages for the given time; returns
    // at once.
    void hang(unsigned milliseconds) { command(kCmdHang, std::to_string(milliseconds)); }
    // The chat pane's next EM_GETTEXTRANGE runs only after the given time.
    void slow_range(unsigned milliseconds) { command(kCmdSlowRange, std::to_string(milliseconds)); }
    // How many late range reads found their memory freed.
    long freed_ranges() { return query(kCmdFreedRanges, ""); }
    // 1 + the scan code of the last key-down of vk in the input controls (0: none).
    long last_key_scan(unsigned vk) { return query(kCmdLastKeyScan, std::to_string(vk)); }
    // kButtonNone, kButtonLeft or kButtonRight: the last press in the input
    // controls since the previous call.
    long last_button() { return query(kCmdLastButton, ""); }

    // Ends the host and waits for it.
    void stop() {
        if (process_) {
            TerminateProcess(process_, 0);
            WaitForSingleObject(process_, 10000);
            CloseHandle(process_);
            process_ = nullptr;
        }
        if (job_) {
            CloseHandle(job_);
            job_ = nullptr;
        }
    }

private:
    [[noreturn]] static void fail(const char* what) {
        throw std::runtime_error(std::string(what) + " failed, error " + std::to_string(GetLastError()));
    }

    static std::wstring host_path() {
        wchar_t self[MAX_PATH];
        const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring dir(self, n);
        return dir.substr(0, dir.find_last_of(L"\\/") + 1) + L"qv_win32_host.exe";
    }

    struct Search {
        DWORD pid;
        const wchar_t* cls;
        HWND found;
    };

    HWND top_level(const wchar_t* cls) const {
        Search s{pid_, cls, nullptr};
        EnumWindows(
            [](HWND hwnd, LPARAM lp) -> BOOL {
                auto* search = reinterpret_cast<Search*>(lp);
                DWORD owner = 0;
                GetWindowThreadProcessId(hwnd, &owner);
                wchar_t name[64] = {};
                GetClassNameW(hwnd, name, 64);
                if (owner == search->pid && std::wstring_view(name) == search->cls) {
                    search->found = hwnd;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&s));
        return s.found;
    }

    void find_windows() {
        chat_room_ = top_level(kChatRoomClass);
        notepad_ = top_level(kNotepadClass);
        if (!chat_room_ || !notepad_) throw std::runtime_error("the test host's windows were not found");
        chat_pane_ = FindWindowExW(chat_room_, nullptr, kChatPaneClass, nullptr);
        input_box_ = FindWindowExW(chat_room_, chat_pane_, kChatPaneClass, nullptr);
        notepad_edit_ = FindWindowExW(notepad_, nullptr, L"Edit", nullptr);
        if (!chat_pane_ || !input_box_ || !notepad_edit_) throw std::runtime_error("the test host's controls were not found");
    }

    void command(unsigned long cmd, std::string_view utf8) {
        if (query(cmd, utf8) != 1) throw std::runtime_error("the test host refused a command");
    }

    long query(unsigned long cmd, std::string_view utf8) {
        const std::u16string text = utf8_to_utf16(utf8);
        COPYDATASTRUCT cds{};
        cds.dwData = cmd;
        cds.cbData = static_cast<DWORD>(text.size() * sizeof(char16_t));
        cds.lpData = const_cast<char16_t*>(text.data());
        DWORD_PTR result = 0;
        if (!SendMessageTimeoutW(chat_room_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG, 30000,
                                 &result))
            throw std::runtime_error("the test host did not answer a command");
        return static_cast<long>(result);
    }

    std::wstring chat_title_;
    HANDLE job_ = nullptr;
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    HWND chat_room_ = nullptr;
    HWND chat_pane_ = nullptr;
    HWND input_box_ = nullptr;
    HWND notepad_ = nullptr;
    HWND notepad_edit_ = nullptr;
};

}  // namespace qv::test
