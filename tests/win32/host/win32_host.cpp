// A stand-in desktop for the Win32 backend tests, run as its own process:
//
//  - a chat room window (title from --chat-title) holding a chat pane, a
//    RichEdit whose class is "TJvRichEdit" like the messenger's, with the
//    Korean chat text, and a smaller RichEdit input box below it;
//  - a Notepad-like window titled "메모장" with an edit control.
//
// Tests drive it through WM_COPYDATA sent to the chat room window:
//   kCmdAppendChat  append UTF-16 text to the chat pane
//   kCmdSetChat     replace the chat pane's text
//   kCmdSetNotepad  replace the Notepad edit's text
//   kCmdExcel       a command for the Excel stand-in (excel_automation.h)
//   kCmdHang        stop answering messages for a while
//   kCmdSlowRange   answer the pane's next EM_GETTEXTRANGE late
//   kCmdLastKeyScan, kCmdLastButton   what the input controls received
// --ready-event NAME names an event the host sets once every window (and the
// Excel stand-in, when asked for with --excel) exists. --windows chat (or
// notepad) shows only the chat room (or only Notepad): two copies of the host
// under the messenger's and Notepad's image names stand in for both programs.
// The host runs until it is closed or its job ends.

#include <windows.h>
#include <objbase.h>
#include <richedit.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <utility>

#include "win32/host/excel_automation.h"
#include "win32/host/host_protocol.h"

namespace {

HWND g_chat_pane = nullptr;
HWND g_input = nullptr;
HWND g_notepad_edit = nullptr;
WNDPROC g_pane_proc = nullptr;   // the chat pane's own procedure
WNDPROC g_input_proc = nullptr;  // the input box's
WNDPROC g_edit_proc = nullptr;   // the Notepad edit's
DWORD g_slow_range_ms = 0;
long g_freed_ranges = 0;

bool committed(const void* p, std::size_t size) {
    MEMORY_BASIC_INFORMATION info{};
    return VirtualQuery(p, &info, sizeof info) == sizeof info && info.State == MEM_COMMIT &&
           static_cast<const char*>(info.BaseAddress) + info.RegionSize >= static_cast<const char*>(p) + size;
}
unsigned g_key_scan[256] = {};   // 1 + scan code of the last key-down per virtual key
long g_last_button = qv::test::kButtonNone;

LRESULT CALLBACK pane_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == EM_GETTEXTRANGE && g_slow_range_ms) {
        const DWORD ms = std::exchange(g_slow_range_ms, 0);
        Sleep(ms);  // the caller gives up meanwhile; the range is written after
        const auto* range = reinterpret_cast<const TEXTRANGEW*>(lparam);
        if (!committed(range, sizeof *range) ||
            !committed(range->lpstrText, sizeof(wchar_t) * (range->chrg.cpMax - range->chrg.cpMin + 1))) {
            ++g_freed_ranges;
            return 0;
        }
    }
    return CallWindowProcW(g_pane_proc, hwnd, msg, wparam, lparam);
}

LRESULT record_input(WNDPROC original, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if ((msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN) && wparam < 256)
        g_key_scan[wparam] = 1 + ((static_cast<unsigned>(lparam) >> 16) & 0xFF);
    if (msg == WM_LBUTTONDOWN) g_last_button = qv::test::kButtonLeft;
    if (msg == WM_RBUTTONDOWN) g_last_button = qv::test::kButtonRight;
    return CallWindowProcW(original, hwnd, msg, wparam, lparam);
}

LRESULT CALLBACK input_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    return record_input(g_input_proc, hwnd, msg, wparam, lparam);
}

LRESULT CALLBACK edit_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    return record_input(g_edit_proc, hwnd, msg, wparam, lparam);
}

WNDPROC subclass(HWND hwnd, WNDPROC proc) {
    return reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc)));
}

const wchar_t kDefaultChat[] =
    L"[오후 2:30] 김민수 : 안녕하세요\r\n"
    L"[오후 2:31] 이서연 : 26-5 485 팔자 10억\r\n"
    L"[오후 2:31] 박지훈 : 확인했습니다";

void append_text(HWND edit, const std::wstring& text) {
    const LRESULT end = SendMessageW(edit, WM_GETTEXTLENGTH, 0, 0);
    SendMessageW(edit, EM_SETSEL, static_cast<WPARAM>(end), static_cast<LPARAM>(end));
    SendMessageW(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

LRESULT CALLBACK chat_room_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
    case WM_COPYDATA: {
        const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        std::wstring text(static_cast<const wchar_t*>(cds->lpData), cds->cbData / sizeof(wchar_t));
        switch (cds->dwData) {
        case qv::test::kCmdAppendChat: append_text(g_chat_pane, text); return 1;
        case qv::test::kCmdSetChat: SetWindowTextW(g_chat_pane, text.c_str()); return 1;
        case qv::test::kCmdSetNotepad: SetWindowTextW(g_notepad_edit, text.c_str()); return 1;
        case qv::test::kCmdExcel: return qv::test::excel_command(text) ? 1 : 0;
        case qv::test::kCmdHang:
            ReplyMessage(1);
            Sleep(static_cast<DWORD>(std::wcstoul(text.c_str(), nullptr, 10)));
            return 1;
        case qv::test::kCmdSlowRange:
            g_slow_range_ms = static_cast<DWORD>(std::wcstoul(text.c_str(), nullptr, 10));
            return 1;
        case qv::test::kCmdLastKeyScan: return g_key_scan[std::wcstoul(text.c_str(), nullptr, 10) & 0xFF];
        case qv::test::kCmdLastButton: return std::exchange(g_last_button, qv::test::kButtonNone);
        case qv::test::kCmdFreedRanges: return g_freed_ranges;
        default: return 0;
        }
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
}

LRESULT CALLBACK notepad_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_SIZE && g_notepad_edit) {
        MoveWindow(g_notepad_edit, 0, 0, LOWORD(lparam), HIWORD(lparam), TRUE);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

bool register_classes(HINSTANCE inst) {
    // The messenger's chat controls are RichEdit superclasses with their own
    // class name; build the same.
    if (!LoadLibraryW(L"riched20.dll")) return false;
    WNDCLASSEXW rich{};
    rich.cbSize = sizeof rich;
    if (!GetClassInfoExW(nullptr, L"RichEdit20W", &rich)) return false;
    rich.hInstance = inst;
    rich.lpszClassName = qv::test::kChatPaneClass;
    rich.style &= ~static_cast<UINT>(CS_GLOBALCLASS);
    if (!RegisterClassExW(&rich)) return false;

    WNDCLASSEXW room{};
    room.cbSize = sizeof room;
    room.lpfnWndProc = chat_room_proc;
    room.hInstance = inst;
    room.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    room.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    room.lpszClassName = qv::test::kChatRoomClass;
    if (!RegisterClassExW(&room)) return false;

    WNDCLASSEXW pad = room;
    pad.lpfnWndProc = notepad_proc;
    pad.lpszClassName = qv::test::kNotepadClass;
    return RegisterClassExW(&pad) != 0;
}

int fail(const char* what) {
    std::fprintf(stderr, "win32 host: %s failed (error %lu)\n", what, GetLastError());
    return 1;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::wstring chat_title = qv::test::kDefaultChatTitle;
    std::wstring ready_event;
    std::wstring windows = L"all";  // "chat", "notepad" or "all"
    qv::test::ExcelOptions excel;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::wstring key = argv[i];
        const std::wstring value = argv[i + 1];
        if (key == L"--chat-title") chat_title = value;
        else if (key == L"--ready-event") ready_event = value;
        else if (key == L"--windows") windows = value;
        else if (key == L"--excel") excel.workbooks.push_back(value);
        else if (key == L"--sheets") {
            for (std::size_t start = 0; start <= value.size();) {
                const std::size_t comma = std::min(value.find(L',', start), value.size());
                excel.sheets.push_back(value.substr(start, comma - start));
                start = comma + 1;
            }
        }
    }
    LocalFree(argv);
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return fail("CoInitializeEx");

    HINSTANCE inst = GetModuleHandleW(nullptr);
    if (!register_classes(inst)) return fail("registering the window classes");

    const bool with_chat = windows != L"notepad", with_notepad = windows != L"chat";
    // Without the chat room a hidden window still takes the commands.
    HWND room = CreateWindowExW(0, qv::test::kChatRoomClass, chat_title.c_str(),
                                with_chat ? WS_OVERLAPPEDWINDOW | WS_VISIBLE : WS_OVERLAPPEDWINDOW, 40, 40, 660,
                                480, nullptr, nullptr, inst, nullptr);
    if (!room) return fail("creating the chat room");
    const DWORD rich_style = WS_CHILD | WS_VISIBLE | WS_BORDER | ES_MULTILINE;
    g_chat_pane = CreateWindowExW(0, qv::test::kChatPaneClass, L"",
                                  rich_style | ES_READONLY | WS_VSCROLL | ES_AUTOVSCROLL, 10, 10,
                                  620, 320, room, nullptr, inst, nullptr);
    // The input box is a RichEdit of the same class, too low to be the pane.
    g_input = CreateWindowExW(0, qv::test::kChatPaneClass, L"", rich_style, 10, 340, 620, 60,
                              room, nullptr, inst, nullptr);
    if (!g_chat_pane || !g_input) return fail("creating the chat controls");
    SendMessageW(g_chat_pane, EM_EXLIMITTEXT, 0, 16 * 1024 * 1024);
    SetWindowTextW(g_chat_pane, kDefaultChat);

    HWND pad = CreateWindowExW(0, qv::test::kNotepadClass, with_notepad ? qv::test::kNotepadTitle : L"",
                               with_notepad ? WS_OVERLAPPEDWINDOW | WS_VISIBLE : WS_OVERLAPPEDWINDOW, 720, 40,
                               500, 400, nullptr, nullptr, inst, nullptr);
    if (!pad) return fail("creating the Notepad window");
    RECT client{};
    GetClientRect(pad, &client);
    g_notepad_edit = CreateWindowExW(0, L"Edit", L"",
                                     WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE |
                                         ES_AUTOVSCROLL | ES_WANTRETURN,
                                     0, 0, client.right, client.bottom, pad, nullptr, inst, nullptr);
    if (!g_notepad_edit) return fail("creating the Notepad edit");
    g_pane_proc = subclass(g_chat_pane, pane_proc);
    g_input_proc = subclass(g_input, input_proc);
    g_edit_proc = subclass(g_notepad_edit, edit_proc);

    if (!excel.workbooks.empty() && !qv::test::start_excel(excel)) return 1;

    if (!ready_event.empty()) {
        HANDLE ev = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready_event.c_str());
        if (!ev) return fail("opening the ready event");
        SetEvent(ev);
        CloseHandle(ev);
    }

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    qv::test::stop_excel();
    CoUninitialize();
    return 0;
}
