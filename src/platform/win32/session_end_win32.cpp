// The session's end on Windows: a hidden top-level window on a thread of its
// own that pumps its messages. The window answers WM_QUERYENDSESSION with
// TRUE (the program never holds up a log-off) and, on WM_ENDSESSION with
// TRUE, calls the handler and answers only once the handler has returned:
// the system may end the process from that answer on.
//
// The window goes only when the watch goes: a WM_CLOSE from elsewhere (a tool
// that closes a program's windows) is refused, and the destructor takes the
// window down with a message of its own, then joins the thread.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/session_end.h"
#include "platform/types.h"

namespace qv::platform {
namespace {

// The destructor's request to take the window down.
constexpr UINT kEndWatchMessage = WM_APP + 0x51;

class Win32SessionEndWatch final : public SessionEndWatch {
public:
    explicit Win32SessionEndWatch(SessionEndHandler on_end) : on_end_(std::move(on_end)) {
        thread_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> lock(mutex_);
        started_changed_.wait(lock, [this] { return started_; });
        if (window_) return;
        lock.unlock();
        thread_.join();
        throw PlatformError(failed_call_ + " failed", static_cast<long>(error_));
    }

    ~Win32SessionEndWatch() override {
        ending_ = true;
        if (!PostMessageW(window_, kEndWatchMessage, 0, 0)) PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
    }

    Win32SessionEndWatch(const Win32SessionEndWatch&) = delete;
    Win32SessionEndWatch& operator=(const Win32SessionEndWatch&) = delete;

private:
    void run() {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        HWND window = nullptr;
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = window_proc;
        wc.hInstance = instance;
        wc.lpszClassName = kSessionWindowClass;
        // A class left by an earlier watch of this process is the same class.
        const bool registered = RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
        if (registered) {
            // No owner and no HWND_MESSAGE parent: a top-level window, never shown.
            window = CreateWindowExW(WS_EX_TOOLWINDOW, kSessionWindowClass, L"Quorvale console", WS_POPUP, 0, 0, 0,
                                     0, nullptr, nullptr, instance, this);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!window) {
                error_ = GetLastError();
                failed_call_ = registered ? "CreateWindowExW" : "RegisterClassExW";
            }
            window_ = window;
            thread_id_ = GetCurrentThreadId();
            started_ = true;
        }
        started_changed_.notify_all();
        if (!window) return;

        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        UnregisterClassW(kSessionWindowClass, instance);
    }

    void session_ends() {
        try {
            if (on_end_) on_end_();
        } catch (...) {
            // Nothing may leave a window procedure; the answer goes back all the same.
        }
    }

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<Win32SessionEndWatch*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        switch (msg) {
            case WM_QUERYENDSESSION: return TRUE;
            case WM_ENDSESSION:
                if (wp && self) self->session_ends();
                return 0;
            case WM_CLOSE: return 0;
            case kEndWatchMessage:
                if (self && self->ending_) DestroyWindow(hwnd);
                return 0;
            case WM_DESTROY: PostQuitMessage(0); return 0;
            default: return DefWindowProcW(hwnd, msg, wp, lp);
        }
    }

    SessionEndHandler on_end_;
    std::atomic<bool> ending_{false};
    std::mutex mutex_;
    std::condition_variable started_changed_;
    bool started_ = false;
    HWND window_ = nullptr;
    DWORD thread_id_ = 0;
    DWORD error_ = 0;
    std::string failed_call_;
    std::thread thread_;  // last: started once everything above exists
};

}  // namespace

std::unique_ptr<SessionEndWatch> watch_system_session_end(SessionEndHandler on_end) {
    return std::make_unique<Win32SessionEndWatch>(std::move(on_end));
}

}  // namespace qv::platform
