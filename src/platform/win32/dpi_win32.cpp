// DPI awareness through whichever call the running Windows has; each is
// looked up at run time so the program still starts on older systems.

#include <windows.h>

#include "platform/win32/dpi.h"

namespace qv::platform::win32 {

namespace {

template <typename F>
F lookup(const wchar_t* module, const char* name) {
    HMODULE m = GetModuleHandleW(module);
    if (!m) m = LoadLibraryW(module);
    if (!m) return nullptr;
    FARPROC proc = GetProcAddress(m, name);
    return proc ? reinterpret_cast<F>(reinterpret_cast<void (*)()>(proc)) : nullptr;
}

}  // namespace

DpiAwareness declare_dpi_awareness() {
    bool already = false;
    using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
    if (auto set_context = lookup<SetContext>(L"user32.dll", "SetProcessDpiAwarenessContext")) {
        if (set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return DpiAwareness::PerMonitorV2;
        if (GetLastError() == ERROR_ACCESS_DENIED) already = true;
        else if (set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE)) return DpiAwareness::PerMonitor;
    }
    if (!already) {
        // shcore's SetProcessDpiAwareness(PROCESS_PER_MONITOR_DPI_AWARE = 2).
        using SetAwareness = HRESULT(WINAPI*)(int);
        if (auto set_awareness = lookup<SetAwareness>(L"shcore.dll", "SetProcessDpiAwareness")) {
            const HRESULT hr = set_awareness(2);
            if (SUCCEEDED(hr)) return DpiAwareness::PerMonitor;
            if (hr == E_ACCESSDENIED) already = true;
        }
    }
    if (already) return DpiAwareness::Declared;
    return SetProcessDPIAware() ? DpiAwareness::System : DpiAwareness::None;
}

}  // namespace qv::platform::win32
