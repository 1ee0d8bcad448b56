// The program's DPI awareness declaration.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/win32/dpi.h"

namespace qv::platform::win32 {
namespace {

TEST(Win32Dpi, DeclaresPerMonitorAwarenessOnce) {
    // Windows 10 takes the v2 declaration. Wine knows no v2 and starts every
    // process per-monitor aware already, so there the declaration finds the
    // awareness in place.
    const DpiAwareness first = declare_dpi_awareness();
    EXPECT_TRUE(first == DpiAwareness::PerMonitorV2 || first == DpiAwareness::PerMonitor ||
                first == DpiAwareness::Declared)
        << static_cast<int>(first);
    EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);

    // A second declaration changes nothing and says so.
    EXPECT_EQ(declare_dpi_awareness(), DpiAwareness::Declared);
    EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);
}

}  // namespace
}  // namespace qv::platform::win32
