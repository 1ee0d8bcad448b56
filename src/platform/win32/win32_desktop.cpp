// Window, process and COM services on the Windows API.

#include "platform/win32/win32_desktop.h"

#include <windows.h>
#include <objbase.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "base/utf.h"

namespace qv::platform::win32 {

namespace {

HWND hw(Handle h) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(h)); }
HANDLE ph(Handle h) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(h)); }
// Whole seconds as "3", others with their fraction ("0.2").
std::string seconds_text(unsigned ms) {
    std::string s = std::to_string(ms / 1000);
    if (ms % 1000 == 0) return s;
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    return s + "." + frac;
}

Handle num(const void* p) { return static_cast<Handle>(reinterpret_cast<std::uintptr_t>(p)); }
void* addr(Address a) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(a)); }

[[noreturn]] void fail(const char* call, DWORD code) {
    throw PlatformError(std::string(call) + " failed", static_cast<long>(code));
}

[[noreturn]] void fail(const char* call) { fail(call, GetLastError()); }

// Whether the window belongs to another thread: a synchronous change of its
// position or state would wait until that thread answers.
bool other_thread(HWND w) { return GetWindowThreadProcessId(w, nullptr) != GetCurrentThreadId(); }

void require_window(HWND w, const char* call) {
    if (!IsWindow(w)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        fail(call);
    }
}

BOOL CALLBACK collect(HWND w, LPARAM out) {
    reinterpret_cast<std::vector<Handle>*>(out)->push_back(num(w));
    return TRUE;
}

std::string file_name_utf8(const wchar_t* path) {
    std::u16string s(reinterpret_cast<const char16_t*>(path));
    auto slash = s.find_last_of(u"\\/");
    if (slash != std::u16string::npos) s = s.substr(slash + 1);
    return utf16_to_utf8(s, true);
}

}  // namespace

Win32Desktop::Win32Desktop(unsigned send_timeout_ms) : send_timeout_ms_(send_timeout_ms) {}
Win32Desktop::~Win32Desktop() = default;

// ---------------------------------------------------------------- windows

std::vector<Handle> Win32Desktop::enum_windows() {
    std::vector<Handle> out;
    SetLastError(0);
    if (!EnumWindows(collect, reinterpret_cast<LPARAM>(&out)) && GetLastError() != 0) fail("EnumWindows");
    return out;
}

std::vector<Handle> Win32Desktop::enum_child_windows(Handle parent) {
    std::vector<Handle> out;
    EnumChildWindows(hw(parent), collect, reinterpret_cast<LPARAM>(&out));  // its result means nothing
    return out;
}

bool Win32Desktop::is_window(Handle hwnd) { return IsWindow(hw(hwnd)) != FALSE; }
bool Win32Desktop::is_window_visible(Handle hwnd) { return IsWindowVisible(hw(hwnd)) != FALSE; }
bool Win32Desktop::is_iconic(Handle hwnd) { return IsIconic(hw(hwnd)) != FALSE; }

std::u16string Win32Desktop::get_window_text(Handle hwnd) {
    require_window(hw(hwnd), "GetWindowText");
    int n = GetWindowTextLengthW(hw(hwnd));
    std::wstring buf(static_cast<std::size_t>(n > 0 ? n : 0) + 1, L'\0');
    int got = GetWindowTextW(hw(hwnd), buf.data(), static_cast<int>(buf.size()));
    buf.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return std::u16string(buf.begin(), buf.end());
}

std::u16string Win32Desktop::get_class_name(Handle hwnd) {
    wchar_t buf[257] = {};
    int got = GetClassNameW(hw(hwnd), buf, 257);
    if (got <= 0) fail("GetClassName");
    return std::u16string(buf, buf + got);
}

Rect Win32Desktop::get_window_rect(Handle hwnd) {
    RECT r{};
    if (!GetWindowRect(hw(hwnd), &r)) fail("GetWindowRect");
    return Rect{r.left, r.top, r.right, r.bottom};
}

ThreadProcessId Win32Desktop::get_window_thread_process_id(Handle hwnd) {
    DWORD pid = 0;
    DWORD tid = GetWindowThreadProcessId(hw(hwnd), &pid);
    if (tid == 0) fail("GetWindowThreadProcessId");
    return ThreadProcessId{tid, pid};
}

Handle Win32Desktop::get_ancestor(Handle hwnd, unsigned flags) { return num(GetAncestor(hw(hwnd), flags)); }
Handle Win32Desktop::get_parent(Handle hwnd) { return num(GetParent(hw(hwnd))); }

WindowPlacement Win32Desktop::get_window_placement(Handle hwnd) {
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    if (!GetWindowPlacement(hw(hwnd), &wp)) fail("GetWindowPlacement");
    const RECT& r = wp.rcNormalPosition;
    return WindowPlacement{static_cast<int>(wp.showCmd), Rect{r.left, r.top, r.right, r.bottom}};
}

Handle Win32Desktop::window_from_point(Point pt) {
    POINT p{pt.x, pt.y};
    return num(WindowFromPoint(p));
}

Handle Win32Desktop::get_foreground_window() { return num(GetForegroundWindow()); }
bool Win32Desktop::set_foreground_window(Handle hwnd) { return SetForegroundWindow(hw(hwnd)) != FALSE; }
bool Win32Desktop::bring_window_to_top(Handle hwnd) {
    // BringWindowToTop is SetWindowPos(HWND_TOP) without moving or sizing.
    if (!other_thread(hw(hwnd))) return BringWindowToTop(hw(hwnd)) != FALSE;
    return SetWindowPos(hw(hwnd), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_ASYNCWINDOWPOS) != FALSE;
}

bool Win32Desktop::show_window(Handle hwnd, int cmd) {
    if (!other_thread(hw(hwnd))) return ShowWindow(hw(hwnd), cmd) != FALSE;
    // ShowWindowAsync tells only whether the request was posted: the earlier
    // visibility is read first.
    const bool was_visible = (GetWindowLongW(hw(hwnd), GWL_STYLE) & WS_VISIBLE) != 0;
    ShowWindowAsync(hw(hwnd), cmd);
    return was_visible;
}

bool Win32Desktop::set_window_pos(Handle hwnd, Handle insert_after, int x, int y, int cx, int cy, unsigned flags) {
    if (other_thread(hw(hwnd))) flags |= SWP_ASYNCWINDOWPOS;
    return SetWindowPos(hw(hwnd), hw(insert_after), x, y, cx, cy, flags) != FALSE;
}

std::uint32_t Win32Desktop::get_current_thread_id() { return GetCurrentThreadId(); }

bool Win32Desktop::attach_thread_input(std::uint32_t from_thread, std::uint32_t to_thread, bool attach) {
    return AttachThreadInput(from_thread, to_thread, attach ? TRUE : FALSE) != FALSE;
}

std::intptr_t Win32Desktop::send_message(Handle hwnd, unsigned msg, std::uintptr_t wparam, std::intptr_t lparam) {
    // A hung window would block the caller for good (and with it the
    // watcher's stop check): give up after a bound, or at once when Windows
    // already sees the window's thread as hung.
    DWORD_PTR result = 0;
    SetLastError(0);
    if (SendMessageTimeoutW(hw(hwnd), msg, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam),
                            SMTO_ABORTIFHUNG, send_timeout_ms_, &result))
        return static_cast<std::intptr_t>(result);
    const DWORD code = GetLastError();  // IsWindow below may change it
    // A window that is gone answers 0, as SendMessage does.
    if (!IsWindow(hw(hwnd))) return 0;
    if (code == ERROR_TIMEOUT || code == 0)
        throw MessageTimeoutError("SendMessage timed out: the window did not answer within " +
                                      seconds_text(send_timeout_ms_) + " s",
                                  static_cast<long>(ERROR_TIMEOUT));
    fail("SendMessage", code);
}

bool Win32Desktop::window_responds(Handle hwnd, unsigned timeout_ms) {
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(hw(hwnd), WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_ERRORONEXIT, timeout_ms, &result) !=
           0;
}

// ---------------------------------------------------------------- processes

std::vector<ProcessEntry> Win32Desktop::enumerate_processes() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) fail("CreateToolhelp32Snapshot");
    std::vector<ProcessEntry> out;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
        out.push_back(ProcessEntry{e.th32ProcessID, file_name_utf8(e.szExeFile)});
    CloseHandle(snap);
    return out;
}

std::optional<std::string> Win32Desktop::process_image_name(std::uint32_t pid) {
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!p) return std::nullopt;
    wchar_t buf[MAX_PATH * 4] = {};
    DWORD size = MAX_PATH * 4;
    BOOL ok = QueryFullProcessImageNameW(p, 0, buf, &size);
    CloseHandle(p);
    if (!ok) return std::nullopt;
    return file_name_utf8(buf);
}

Handle Win32Desktop::open_process(std::uint32_t access, bool inherit, std::uint32_t pid) {
    return num(OpenProcess(access, inherit ? TRUE : FALSE, pid));
}

bool Win32Desktop::close_handle(Handle handle) { return CloseHandle(ph(handle)) != FALSE; }

bool Win32Desktop::is_wow64_process(Handle process, bool* wow64) {
    BOOL answer = FALSE;
    if (!IsWow64Process(ph(process), &answer)) return false;
    *wow64 = answer != FALSE;
    return true;
}

Address Win32Desktop::virtual_alloc_ex(Handle process, Address address, std::size_t size,
                                       std::uint32_t allocation_type, std::uint32_t protect) {
    return num(VirtualAllocEx(ph(process), addr(address), size, allocation_type, protect));
}

bool Win32Desktop::virtual_free_ex(Handle process, Address address, std::size_t size, std::uint32_t free_type) {
    return VirtualFreeEx(ph(process), addr(address), size, free_type) != FALSE;
}

bool Win32Desktop::write_process_memory(Handle process, Address address, const void* data, std::size_t size,
                                        std::size_t* written) {
    SIZE_T n = 0;
    BOOL ok = WriteProcessMemory(ph(process), addr(address), data, size, &n);
    if (written) *written = n;
    return ok != FALSE;
}

bool Win32Desktop::read_process_memory(Handle process, Address address, void* buffer, std::size_t size,
                                       std::size_t* read) {
    SIZE_T n = 0;
    BOOL ok = ReadProcessMemory(ph(process), addr(address), buffer, size, &n);
    if (read) *read = n;
    return ok != FALSE;
}

std::optional<std::uint32_t> Win32Desktop::integrity_level(std::uint32_t pid) {
    HANDLE process = pid == 0 ? GetCurrentProcess() : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return std::nullopt;
    HANDLE token = nullptr;
    const BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token);
    if (pid != 0) CloseHandle(process);
    if (!opened) return std::nullopt;
    std::optional<std::uint32_t> level;
    DWORD size = 0;
    GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    if (size > 0) {
        std::vector<unsigned char> buffer(size);
        if (GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size, &size)) {
            const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data());
            const UCHAR count = *GetSidSubAuthorityCount(label->Label.Sid);
            if (count > 0) level = *GetSidSubAuthority(label->Label.Sid, static_cast<DWORD>(count - 1));
        }
    }
    CloseHandle(token);
    return level;
}

// ---------------------------------------------------------------- COM

HResult Win32Desktop::co_initialize_ex(std::uint32_t flags) {
    return static_cast<HResult>(CoInitializeEx(nullptr, flags));
}

void Win32Desktop::co_uninitialize() { CoUninitialize(); }

std::string Win32Desktop::hresult_message(HResult hr) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n && text) {
        std::u16string s(reinterpret_cast<const char16_t*>(text), n);
        while (!s.empty() && (s.back() == u'\r' || s.back() == u'\n' || s.back() == u' ')) s.pop_back();
        out = utf16_to_utf8(s, true);
    }
    if (text) LocalFree(text);
    return out;
}

}  // namespace qv::platform::win32
