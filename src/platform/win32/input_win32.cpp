// The real keyboard, mouse and clipboard services. Thin: each operation is
// the Windows call of the same name (SendInput for the synthesized click and
// keys, which add no pause of their own).

#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/input.h"

namespace qv::platform {

namespace {

[[noreturn]] void fail(const char* call) {
    throw PlatformError(std::string(call) + " failed", static_cast<long>(GetLastError()));
}

INPUT key(WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return in;
}

INPUT mouse(DWORD flags) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    return in;
}

void send_inputs(std::vector<INPUT> inputs) {
    const UINT n = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    if (n != inputs.size()) fail("SendInput");
}

// The clipboard, open for the lifetime of the guard. Another program may
// hold it for a moment, so opening is tried a few times.
class OpenClipboardGuard {
public:
    OpenClipboardGuard() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (OpenClipboard(nullptr)) return;
            Sleep(10);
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

class Win32Input : public InputApi {
public:
    void keybd_event(std::uint8_t vk, std::uint8_t scan, std::uint32_t flags, std::uintptr_t extra) override {
        ::keybd_event(vk, scan, flags, static_cast<ULONG_PTR>(extra));
    }

    void click_at(Point pt) override {
        if (!SetCursorPos(static_cast<int>(pt.x), static_cast<int>(pt.y))) fail("SetCursorPos");
        send_inputs({mouse(MOUSEEVENTF_LEFTDOWN), mouse(MOUSEEVENTF_LEFTUP)});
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

    void set_clipboard_text(const std::u16string& text) override {
        const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
        GlobalBlock block(bytes);  // freed on every failure below, the clipboard's open included
        void* p = GlobalLock(block.get());
        if (!p) fail("GlobalLock");
        std::memcpy(p, text.c_str(), bytes);
        GlobalUnlock(block.get());

        OpenClipboardGuard open;
        if (!EmptyClipboard()) fail("EmptyClipboard");
        if (!SetClipboardData(CF_UNICODETEXT, block.get())) fail("SetClipboardData");  // still ours
        block.release();
    }

    std::u16string get_clipboard_text() override {
        OpenClipboardGuard open;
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

bool declare_dpi_aware() {
    // SetProcessDpiAwarenessContext exists from Windows 10 1703 on; older
    // systems get system-wide awareness.
    if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
        using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
        FARPROC proc = GetProcAddress(user32, "SetProcessDpiAwarenessContext");
        if (proc) {
            auto set_context = reinterpret_cast<SetContext>(reinterpret_cast<void (*)()>(proc));
            if (set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return true;
        }
    }
    return SetProcessDPIAware() != FALSE;
}

}  // namespace qv::platform
