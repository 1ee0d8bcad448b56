// The real keyboard, mouse and clipboard services. Each synthesized click or
// key chord is one SendInput batch, so nothing the user does can slip in
// between its events; the batch adds no pause of its own.

#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/input.h"
#include "platform/win32/clipboard_marks.h"
#include "platform/win32/send_input.h"

namespace qv::platform {

namespace win32 {

std::vector<INPUT> releases_after(const std::vector<INPUT>& inputs, std::size_t inserted) {
    // What is down after the inserted events: keys by virtual key, the mouse
    // buttons by their down flag; in the order they went down.
    struct Held {
        bool key;
        WORD vk;
        DWORD up_flag;
        WORD scan;  // a key's release carries the scan code of its press
    };
    std::vector<Held> held;
    auto release = [&](bool is_key, WORD vk, DWORD up_flag) {
        for (auto it = held.begin(); it != held.end(); ++it)
            if (it->key == is_key && it->vk == vk && it->up_flag == up_flag) {
                held.erase(it);
                return;
            }
    };
    static const struct {
        DWORD down, up;
    } buttons[] = {{MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP},
                   {MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP},
                   {MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP}};
    for (std::size_t i = 0; i < inserted && i < inputs.size(); ++i) {
        const INPUT& in = inputs[i];
        if (in.type == INPUT_KEYBOARD) {
            if (in.ki.dwFlags & KEYEVENTF_KEYUP) release(true, in.ki.wVk, 0);
            else held.push_back(Held{true, in.ki.wVk, 0, in.ki.wScan});
        } else if (in.type == INPUT_MOUSE) {
            for (const auto& b : buttons) {
                if (in.mi.dwFlags & b.down) held.push_back(Held{false, 0, b.up, 0});
                if (in.mi.dwFlags & b.up) release(false, 0, b.up);
            }
        }
    }
    std::vector<INPUT> out;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        INPUT in{};
        if (it->key) {
            in.type = INPUT_KEYBOARD;
            in.ki.wVk = it->vk;
            in.ki.wScan = it->scan;
            in.ki.dwFlags = KEYEVENTF_KEYUP;
        } else {
            in.type = INPUT_MOUSE;
            in.mi.dwFlags = it->up_flag;
        }
        out.push_back(in);
    }
    return out;
}

long absolute_coordinate(long pixel, long origin, long extent) {
    if (extent <= 0) return 0;
    // Windows maps an absolute value v back to origin + v * extent / 65536
    // (rounded down): the smallest v that lands on the pixel is the ceiling.
    const long long offset = static_cast<long long>(pixel) - origin;
    long long v = (offset * 65536 + extent - 1) / extent;
    if (v < 0) v = 0;
    if (v > 65535) v = 65535;
    return static_cast<long>(v);
}

}  // namespace win32

namespace {

[[noreturn]] void fail(const char* call, DWORD code) {
    throw PlatformError(std::string(call) + " failed", static_cast<long>(code));
}

[[noreturn]] void fail(const char* call) { fail(call, GetLastError()); }

// A key event with its scan code: remote-desktop clients (RDP, Citrix)
// forward scan codes and drop events that carry none.
INPUT key(WORD vk, bool up, WORD scan = 0, ULONG_PTR extra = 0) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = scan != 0 ? scan : static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    in.ki.dwExtraInfo = extra;
    return in;
}

INPUT mouse(DWORD flags, LONG dx = 0, LONG dy = 0) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    in.mi.dx = dx;
    in.mi.dy = dy;
    return in;
}

// One event at a time, each tried a few times: a release that is lost would
// leave the key down. True when every release went in.
bool release_all(std::vector<INPUT> releases) {
    bool all = true;
    for (INPUT& in : releases) {
        int attempt = 0;
        while (SendInput(1, &in, sizeof(INPUT)) != 1) {
            if (++attempt >= 3) {
                all = false;
                break;
            }
            Sleep(10);
        }
    }
    return all;
}

// One batch. When Windows inserts only part of it (another desktop has the
// input, or a blocking hook), every key and button that the inserted part
// pressed is released again before the failure is reported, so no Ctrl or
// Enter stays down on the trader's keyboard.
void send_inputs(std::vector<INPUT> inputs) {
    const UINT n = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    if (n == inputs.size()) return;
    const DWORD code = GetLastError();
    release_all(win32::releases_after(inputs, n));
    fail("SendInput", code);
}

// A message-only window of this process that owns the clipboard while it is
// open: SetClipboardData may fail after EmptyClipboard when the clipboard was
// opened without an owner.
class ClipboardOwner {
public:
    ClipboardOwner()
        : hwnd_(CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr)) {
        if (!hwnd_) fail("CreateWindowEx");
    }
    ~ClipboardOwner() { DestroyWindow(hwnd_); }
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;
    HWND get() const { return hwnd_; }

private:
    HWND hwnd_;
};

// Clipboard managers and remote-desktop clients open the clipboard right
// after every change: opening is retried for about half a second.
constexpr int kClipboardOpenAttempts = 25;
constexpr DWORD kClipboardOpenPauseMs = 20;

// The clipboard, open for the lifetime of the guard.
class OpenClipboardGuard {
public:
    explicit OpenClipboardGuard(HWND owner) {
        for (int attempt = 0; attempt < kClipboardOpenAttempts; ++attempt) {
            if (OpenClipboard(owner)) return;
            Sleep(kClipboardOpenPauseMs);
        }
        fail("OpenClipboard");
    }
    ~OpenClipboardGuard() { CloseClipboard(); }  // nothing to report from here
    OpenClipboardGuard(const OpenClipboardGuard&) = delete;
    OpenClipboardGuard& operator=(const OpenClipboardGuard&) = delete;
};

// A global memory block, freed on the way out unless the clipboard has
// taken it (after a successful SetClipboardData it belongs to the system).
class GlobalBlock {
public:
    explicit GlobalBlock(std::size_t bytes) : block_(GlobalAlloc(GMEM_MOVEABLE, bytes)) {
        if (!block_) fail("GlobalAlloc");
    }
    ~GlobalBlock() {
        if (block_) GlobalFree(block_);
    }
    GlobalBlock(const GlobalBlock&) = delete;
    GlobalBlock& operator=(const GlobalBlock&) = delete;
    HGLOBAL get() const { return block_; }
    void release() { block_ = nullptr; }

private:
    HGLOBAL block_;
};

// Korean (Korea), the locale of the replies' text.
constexpr DWORD kKoreanLocale = 0x0412;

// A clipboard format holding one DWORD, on the open clipboard.
void set_clipboard_mark(UINT format, DWORD value) {
    GlobalBlock block(sizeof value);
    void* p = GlobalLock(block.get());
    if (!p) fail("GlobalLock");
    std::memcpy(p, &value, sizeof value);
    GlobalUnlock(block.get());
    if (!SetClipboardData(format, block.get())) fail("SetClipboardData");
    block.release();
}

}  // namespace

void win32::mark_reply(const std::function<void(unsigned format, std::uint32_t value)>& set) {
    // A reply is no note to keep: out of the clipboard history, the cloud
    // clipboard and clipboard monitors. Older Windows ignores the marks.
    for (const wchar_t* name : {L"ExcludeClipboardContentFromMonitorProcessing", L"CanIncludeInClipboardHistory",
                                L"CanUploadToCloudClipboard"}) {
        const UINT format = RegisterClipboardFormatW(name);
        if (!format) fail("RegisterClipboardFormat");
        set(format, 0);
    }
    // The text's locale beside it: a program that asks for ANSI text
    // (CF_TEXT) gets it converted through the Korean code page, not through
    // whatever keyboard layout happens to be active, which would turn the
    // Korean words into "?". Without it the reply still goes out.
    try {
        set(CF_LOCALE, kKoreanLocale);
    } catch (const PlatformError&) {
        // best effort
    }
}

namespace {

class Win32Input : public InputApi {
public:
    void keybd_event(std::uint8_t vk, std::uint8_t scan, std::uint32_t flags, std::uintptr_t extra) override {
        const bool up = (flags & KEYEVENTF_KEYUP) != 0;
        INPUT in = key(vk, up, scan, static_cast<ULONG_PTR>(extra));
        in.ki.dwFlags = flags;
        if (!up) {
            send_inputs({in});
            return;
        }
        // A key-up is a release: retried like those of a partial batch.
        SetLastError(0);
        if (!release_all({in})) fail("SendInput");
    }

    void click_at(Point pt) override {
        // Move, press and release in one batch, the move in absolute
        // coordinates of the virtual desk (every monitor). The press is the
        // primary button's: Windows swaps injected buttons as it swaps the
        // physical ones, so with swapped buttons the primary is "right".
        const long vx = GetSystemMetrics(SM_XVIRTUALSCREEN);
        const long vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
        const long vw = GetSystemMetrics(SM_CXVIRTUALSCREEN);
        const long vh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
        const DWORD move = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
        const bool swapped = GetSystemMetrics(SM_SWAPBUTTON) != 0;
        const DWORD down = swapped ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN;
        const DWORD up = swapped ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP;
        send_inputs({mouse(move, win32::absolute_coordinate(pt.x, vx, vw), win32::absolute_coordinate(pt.y, vy, vh)),
                     mouse(down), mouse(up)});
    }

    void press_ctrl_v() override {
        send_inputs({key(VK_CONTROL, false), key('V', false), key('V', true), key(VK_CONTROL, true)});
    }

    void press_enter() override { send_inputs({key(VK_RETURN, false), key(VK_RETURN, true)}); }

    Point get_cursor_pos() override {
        POINT p{};
        if (!GetCursorPos(&p)) fail("GetCursorPos");
        return Point{p.x, p.y};
    }

    std::uint16_t get_async_key_state(int vk) override {
        return static_cast<std::uint16_t>(GetAsyncKeyState(vk));
    }

    bool buttons_swapped() override { return GetSystemMetrics(SM_SWAPBUTTON) != 0; }

    void set_clipboard_text(const std::u16string& text) override {
        const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
        GlobalBlock block(bytes);  // freed on every failure below, the clipboard's open included
        void* p = GlobalLock(block.get());
        if (!p) fail("GlobalLock");
        std::memcpy(p, text.c_str(), bytes);
        GlobalUnlock(block.get());

        ClipboardOwner owner;
        OpenClipboardGuard open(owner.get());
        if (!EmptyClipboard()) fail("EmptyClipboard");
        if (!SetClipboardData(CF_UNICODETEXT, block.get())) fail("SetClipboardData");  // still ours
        block.release();
        win32::mark_reply([](unsigned format, std::uint32_t value) { set_clipboard_mark(format, value); });
    }

    std::u16string get_clipboard_text() override {
        ClipboardOwner owner;
        OpenClipboardGuard open(owner.get());
        HANDLE data = GetClipboardData(CF_UNICODETEXT);
        if (!data) return std::u16string();
        const auto* p = static_cast<const char16_t*>(GlobalLock(data));
        if (!p) fail("GlobalLock");
        const std::size_t capacity = GlobalSize(data) / sizeof(char16_t);
        std::size_t n = 0;
        while (n < capacity && p[n] != 0) ++n;
        std::u16string text(p, n);
        GlobalUnlock(data);
        return text;
    }
};

}  // namespace

std::unique_ptr<InputApi> make_win32_input() { return std::make_unique<Win32Input>(); }

}  // namespace qv::platform
