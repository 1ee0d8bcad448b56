#pragma once
// The Desktop bundle of the real Windows machine: the Win32 window, process,
// COM and UI Automation backend, the Win32 input and clipboard, and COM
// automation for Excel. Built once by the program's entry. This header does
// not include <windows.h>.
#include <memory>

#include "base/clock.h"
#include "base/env.h"
#include "platform/automation.h"
#include "platform/desktop.h"
#include "platform/input.h"
#include "platform/win32/win32_desktop.h"

namespace qv::platform::win32 {

// Makes the console show this program's UTF-8 output as text (Korean paths
// and window titles), whatever the system's code page.
void use_utf8_console_output();

class SystemDesktop {
public:
    // Declares the process DPI aware (so rectangles, cursor and clicks share
    // one coordinate space) and builds the backends.
    static std::unique_ptr<SystemDesktop> open(Clock& clock, const Env& env);

    Desktop& desktop() { return desktop_; }

    SystemDesktop(const SystemDesktop&) = delete;
    SystemDesktop& operator=(const SystemDesktop&) = delete;

private:
    SystemDesktop(Clock& clock, const Env& env);

    Win32Desktop windows_;
    std::unique_ptr<InputApi> input_;
    std::unique_ptr<Automation> automation_;
    Desktop desktop_;
};

}  // namespace qv::platform::win32
