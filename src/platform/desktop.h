#pragma once
// Everything the program reaches on the machine it runs on, as one bundle.
// The entry point builds it once: on Windows from the Win32 backend, on Linux
// from the simulated desktop of a scene folder. Nothing above the platform
// layer knows which one it got.

#include "platform/automation.h"
#include "platform/input.h"
#include "platform/platform.h"

namespace qv::platform {

struct Desktop {
    Platform platform;       // windows, processes, COM, UI Automation, clock, environment
    InputApi& input;         // clicks, keys, clipboard
    Automation* automation;  // Excel through COM; nullptr where COM automation is missing
};

}  // namespace qv::platform
