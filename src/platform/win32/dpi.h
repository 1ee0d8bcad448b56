#pragma once
// The process's DPI awareness. Window rectangles, cursor positions and
// synthesized clicks share one coordinate space only in a DPI-aware process;
// otherwise Windows scales them per monitor and a calibrated click misses.

namespace qv::platform::win32 {

enum class DpiAwareness {
    None,          // no declaration took effect
    System,        // SetProcessDPIAware (before Windows 8.1)
    PerMonitor,    // per-monitor (Windows 8.1 and later)
    PerMonitorV2,  // per-monitor v2 (Windows 10 1703 and later)
    Declared,      // the process had declared its awareness before (manifest or an earlier call)
};

// Declares the process DPI aware, the best form the system offers:
// per-monitor v2, else per-monitor, else system-aware. Call it once at the
// program's start, before any window call; later calls change nothing.
DpiAwareness declare_dpi_awareness();

}  // namespace qv::platform::win32
