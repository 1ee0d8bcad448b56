#include "platform/win32/system_desktop.h"

#include <windows.h>

#include "platform/win32/dpi.h"

namespace qv::platform::win32 {

void use_utf8_console_output() { SetConsoleOutputCP(CP_UTF8); }

SystemDesktop::SystemDesktop(Clock& clock, const Env& env)
    : input_(make_win32_input()),
      automation_(make_win32_automation()),
      desktop_{Platform{windows_, windows_, windows_, windows_, clock, env}, *input_, automation_.get()} {}

std::unique_ptr<SystemDesktop> SystemDesktop::open(Clock& clock, const Env& env) {
    declare_dpi_awareness();
    return std::unique_ptr<SystemDesktop>(new SystemDesktop(clock, env));
}

}  // namespace qv::platform::win32
