#pragma once
// The platform services handed to the logic that works on other programs'
// windows. Built once by the entry point (Windows backend) or by a test (the
// simulated desktop) and passed down; nothing reaches them through globals.

#include "base/clock.h"
#include "base/env.h"
#include "platform/com.h"
#include "platform/process.h"
#include "platform/uia.h"
#include "platform/window.h"

namespace qv::platform {

struct Platform {
    WindowApi& window;
    ProcessApi& process;
    ComApi& com;
    UiaApi& uia;
    Clock& clock;
    const Env& env;
};

}  // namespace qv::platform
