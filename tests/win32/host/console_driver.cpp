// The Windows side of the console's end-to-end run (scripts/test-windows):
// small steps that a Linux shell cannot take itself, each a separate call.
//
//   prepare [excel]      writes a mode-2 profile signed with the key in
//                        QUORVALE_SIGNING_PRIVATE_KEY and a machine record
//                        into the data folder (%LOCALAPPDATA%\Quorvale); the
//                        "level" decision, or with "excel" the decision
//                        through the host's Excel (kWorkbook, Sheet1, yield
//                        in A1, P&L in B1, P&L >= 100)
//   wait-windows <s>     waits up to <s> seconds for the messenger's chat room
//                        (DEzavMessenger.exe) and Notepad (notepad.exe)
//   post <text>          appends a chat line to the messenger's chat pane
//   excel <command...>   a command for the host's Excel stand-in
//   notepad-text         prints Notepad's text (UTF-8)
//   alive <pid>          exit code 0 while the process runs, 1 once it has ended
//   close-console        closes the console's window the way Windows does:
//                        delivers CTRL_CLOSE_EVENT to the console (the
//                        quorvale.exe not started by another quorvale.exe)
//                        through a thread started in it at CtrlRoutine, and
//                        ends the process as soon as that thread's handlers
//                        have returned (Wine would let it run on); fails when
//                        the console's watcher had not ended by then (the
//                        console skipped its shutdown work)
//   end-session          ends the session the way Windows tells a console
//                        that has loaded user32: sends WM_QUERYENDSESSION,
//                        then WM_ENDSESSION (TRUE) to the console's hidden
//                        top-level window and ends the process as soon as the
//                        window procedure has answered; fails as
//                        close-console does, and when the console let the
//                        session end wait or has no such window
//
// Exit code 0 on success, 1 on a failed step (with a line on standard error).
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/admin/profile_signature.h"
#include "app/records/machine.h"
#include "app/records/profile.h"
#include "app/records/profile_store.h"
#include "base/utf.h"
#include "platform/session_end.h"
#include "win32/host/host_protocol.h"

namespace {

int fail(const std::string& what) {
    std::fprintf(stderr, "console_driver: %s\n", what.c_str());
    return 1;
}

std::u16string wide(const wchar_t* text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text));
}

std::string image_of(DWORD pid) {
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!p) return "";
    wchar_t buf[MAX_PATH * 2] = {};
    DWORD size = MAX_PATH * 2;
    const BOOL ok = QueryFullProcessImageNameW(p, 0, buf, &size);
    CloseHandle(p);
    if (!ok) return "";
    std::u16string path(reinterpret_cast<const char16_t*>(buf), size);
    const auto slash = path.find_last_of(u"\\/");
    std::string name = qv::utf16_to_utf8(slash == std::u16string::npos ? path : path.substr(slash + 1), true);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

// The visible top-level window of a class in a process of the given image.
HWND find_window(const wchar_t* cls, const char* image) {
    struct Search {
        const wchar_t* cls;
        const char* image;
        HWND found;
    } s{cls, image, nullptr};
    EnumWindows(
        [](HWND hwnd, LPARAM lp) -> BOOL {
            auto* search = reinterpret_cast<Search*>(lp);
            wchar_t name[64] = {};
            GetClassNameW(hwnd, name, 64);
            if (!IsWindowVisible(hwnd) || std::wstring_view(name) != search->cls) return TRUE;
            DWORD pid = 0;
            GetWindowThreadProcessId(hwnd, &pid);
            if (image_of(pid) != search->image) return TRUE;
            search->found = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
}

HWND chat_room() { return find_window(qv::test::kChatRoomClass, "dezavmessenger.exe"); }
HWND notepad() { return find_window(qv::test::kNotepadClass, "notepad.exe"); }

// The workbook the messenger's host copy opens in its Excel stand-in.
constexpr char kWorkbook[] = "C:\\desk\\quotes.xlsx";

int prepare(bool excel) {
    using namespace qv::app;
    TraderProfile p;
    p.profile_name = "wine-desk";
    p.profile_version = 1;
    p.mode = 2;
    p.instrument = "26-5";
    p.looking_for = "BID";
    p.decision = "level";
    p.level_range = true;
    p.level_lo = "10";
    p.level_hi = "15";
    p.threshold = 0.0;
    p.dezav_chat_title = qv::utf16_to_utf8(wide(qv::test::kDefaultChatTitle));
    p.send_chat_title = qv::utf16_to_utf8(wide(qv::test::kNotepadTitle));
    p.sent_after = "one-shot";
    p.message_template = "{instrument} {confirm_token} ㅎㅈ";
    if (excel) {
        p.decision = "excel";
        p.excel_workbook = kWorkbook;
        p.excel_sheet = "Sheet1";
        p.yield_input_cell = "A1";
        p.pnl_cell = "B1";
        p.threshold = 100.0;
        p.threshold_op = ">=";
        p.message_template = "{instrument} {confirm_token} {pnl}";
    }
    save_profile_raw(p);
    save_profile_signature(sign_profile_dict(p));
    MachineCalibration machine = load_or_create_machine();
    machine.send_input_x = 0.5;  // the middle of Notepad's edit control
    machine.send_input_y = 0.5;
    save_machine(machine);
    return 0;
}

int wait_windows(double seconds) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
    while (!(chat_room() && notepad())) {
        if (GetTickCount64() > end) return fail("the host's windows did not appear");
        Sleep(100);
    }
    return 0;
}

int command(unsigned long cmd, const std::u16string& line) {
    HWND room = chat_room();
    if (!room) return fail("no chat room");
    COPYDATASTRUCT cds{};
    cds.dwData = cmd;
    cds.cbData = static_cast<DWORD>(line.size() * sizeof(char16_t));
    cds.lpData = const_cast<char16_t*>(line.data());
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(room, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG, 10000,
                             &result) ||
        result != 1)
        return fail("the host refused the command");
    return 0;
}

int post(std::string_view text) { return command(qv::test::kCmdAppendChat, u"\r" + qv::utf8_to_utf16(text)); }

int notepad_text() {
    HWND pad = notepad();
    HWND edit = pad ? FindWindowExW(pad, nullptr, L"Edit", nullptr) : nullptr;
    if (!edit) return fail("no Notepad edit control");
    DWORD_PTR len = 0;
    if (!SendMessageTimeoutW(edit, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &len))
        return fail("Notepad did not answer");
    std::u16string buf(len + 1, u'\0');
    DWORD_PTR got = 0;
    SendMessageTimeoutW(edit, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()), SMTO_ABORTIFHUNG, 5000,
                        &got);
    buf.resize(got);
    const std::string text = qv::utf16_to_utf8(buf, true);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

int alive(unsigned long pid) {
    HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!p) return 1;
    const DWORD state = WaitForSingleObject(p, 0);
    CloseHandle(p);
    return state == WAIT_TIMEOUT ? 0 : 1;
}

// The console (a quorvale.exe whose parent is not one; the watcher's is) and
// handles to its watchers, to tell later whether they ended.
struct ConsoleProcess {
    DWORD pid = 0;
    std::vector<HANDLE> watchers;
    ConsoleProcess() = default;
    ConsoleProcess(const ConsoleProcess&) = delete;
    ConsoleProcess& operator=(const ConsoleProcess&) = delete;
    ~ConsoleProcess() {
        for (HANDLE w : watchers) CloseHandle(w);
    }
    // Watchers still running.
    int running_watchers() const {
        int running = 0;
        for (HANDLE w : watchers) running += WaitForSingleObject(w, 0) == WAIT_TIMEOUT;
        return running;
    }
};

bool find_console(ConsoleProcess& found) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    std::vector<PROCESSENTRY32W> all;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) all.push_back(e);
    CloseHandle(snap);
    auto is_program = [](const PROCESSENTRY32W& p) { return _wcsicmp(p.szExeFile, L"quorvale.exe") == 0; };
    DWORD console = 0;
    for (const auto& p : all) {
        if (!is_program(p)) continue;
        bool child = false;
        for (const auto& q : all) child |= q.th32ProcessID == p.th32ParentProcessID && is_program(q);
        if (!child) console = p.th32ProcessID;
    }
    if (!console) return false;
    found.pid = console;
    for (const auto& q : all)
        if (is_program(q) && q.th32ParentProcessID == console)
            if (HANDLE w = OpenProcess(SYNCHRONIZE, FALSE, q.th32ProcessID)) found.watchers.push_back(w);
    return true;
}

// Ends the console as Windows does once its handler has answered.
void end_console(DWORD pid) {
    if (HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
        TerminateProcess(p, static_cast<UINT>(0xC000013A));  // STATUS_CONTROL_C_EXIT
        WaitForSingleObject(p, 10000);
        CloseHandle(p);
    }
}

int close_console() {
    ConsoleProcess found;
    if (!find_console(found)) return fail("no console process");
    const DWORD console = found.pid;
    // The system delivers the event through a thread it starts in the process
    // at CtrlRoutine; the process ends when that thread's handlers return.
    auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
    if (!routine) routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
    if (!routine) return fail("no CtrlRoutine");
    HANDLE p = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                               PROCESS_VM_WRITE | PROCESS_VM_READ | SYNCHRONIZE,
                           FALSE, console);
    if (!p) return fail("cannot open the console process");
    HANDLE t = CreateRemoteThread(p, nullptr, 0, routine, reinterpret_cast<void*>(CTRL_CLOSE_EVENT), 0, nullptr);
    if (!t) {
        CloseHandle(p);
        return fail("cannot start the event's thread");
    }
    const ULONGLONG t0 = GetTickCount64();
    const DWORD returned = WaitForSingleObject(t, 10000);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    std::fprintf(stderr, "close-console: pid %lu, handler thread ended after %llu ms (code %lu)\n",
                 static_cast<unsigned long>(console), GetTickCount64() - t0, static_cast<unsigned long>(code));
    CloseHandle(t);
    // The shutdown work stops the watcher; it must be done before the system
    // would end the console.
    const int running = returned == WAIT_OBJECT_0 ? found.running_watchers() : 0;
    CloseHandle(p);
    if (returned != WAIT_OBJECT_0) return fail("the close event's handler did not return within 10 s");
    end_console(console);
    if (found.watchers.empty()) return fail("the console had no watcher to stop");
    return running ? fail("the close event's handler returned while the watcher still ran") : 0;
}

// The console's hidden top-level window that hears of the session's end.
HWND session_window(DWORD pid) {
    struct Search {
        DWORD pid;
        HWND found;
    } s{pid, nullptr};
    EnumWindows(
        [](HWND hwnd, LPARAM lp) -> BOOL {
            auto* search = reinterpret_cast<Search*>(lp);
            wchar_t name[64] = {};
            GetClassNameW(hwnd, name, 64);
            DWORD owner = 0;
            GetWindowThreadProcessId(hwnd, &owner);
            if (owner != search->pid || std::wstring_view(name) != qv::platform::kSessionWindowClass) return TRUE;
            search->found = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
}

int end_session() {
    ConsoleProcess found;
    if (!find_console(found)) return fail("no console process");
    const HWND window = session_window(found.pid);
    if (!window) return fail("the console has no session window");
    // Windows asks every program first, then tells each that the session ends.
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer))
        return fail("the console did not answer WM_QUERYENDSESSION");
    if (answer != TRUE) return fail("the console held up the log-off");
    const ULONGLONG t0 = GetTickCount64();
    const BOOL answered =
        SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer);
    const int running = answered ? found.running_watchers() : 0;
    std::fprintf(stderr, "end-session: pid %lu, WM_ENDSESSION answered after %llu ms\n",
                 static_cast<unsigned long>(found.pid), GetTickCount64() - t0);
    if (!answered) return fail("the console did not answer WM_ENDSESSION within 10 s");
    end_console(found.pid);
    if (found.watchers.empty()) return fail("the console had no watcher to stop");
    return running ? fail("the console answered WM_ENDSESSION while the watcher still ran") : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    try {
        if (cmd == "prepare" && argc <= 3) return prepare(argc == 3 && std::string(argv[2]) == "excel");
        if (cmd == "excel" && argc >= 3) {
            std::string text;
            for (int i = 2; i < argc; ++i) text += (i > 2 ? " " : "") + std::string(argv[i]);
            return command(qv::test::kCmdExcel, qv::utf8_to_utf16(text));
        }
        if (cmd == "wait-windows" && argc == 3) return wait_windows(std::atof(argv[2]));
        if (cmd == "post" && argc == 3) return post(argv[2]);
        if (cmd == "notepad-text" && argc == 2) return notepad_text();
        if (cmd == "alive" && argc == 3) return alive(std::strtoul(argv[2], nullptr, 10));
        if (cmd == "close-console" && argc == 2) return close_console();
        if (cmd == "end-session" && argc == 2) return end_session();
    } catch (const std::exception& e) {
        return fail(cmd + ": " + e.what());
    }
    return fail("usage: console_driver prepare [excel] | excel <command...> | wait-windows <s> | post <text> | notepad-text | alive <pid> | close-console | end-session");
}
