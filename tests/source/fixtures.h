#pragma once
// A simulated desktop with the platform bundle the readers take, and a
// messenger whose chat room holds one chat pane.

#include <chrono>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/env.h"
#include "platform/platform.h"
#include "platform/sim/sim_desktop.h"

namespace qv::testing {

using platform::Handle;
using platform::Rect;

struct SimWorld {
    platform::sim::SimDesktop desk;
    VirtualClock clock;
    MapEnv env;
    platform::Platform platform{desk, desk, desk, desk, clock, env};
};

struct Messenger {
    std::uint32_t pid = 0;
    Handle root = 0;
    Handle pane = 0;
};

// A messenger process with one chat room window holding a frame and, inside
// it, a chat pane of 500 x 400 pixels.
inline Messenger add_messenger(platform::sim::SimDesktop& desk, const std::string& title,
                               const std::string& text = "", bool is_32bit = false,
                               const std::string& image = "DEzavMessenger.exe") {
    Messenger m;
    m.pid = desk.add_process(image, is_32bit);
    m.root = desk.add_window(m.pid, "TChatRoomForm", title, Rect{0, 0, 800, 600});
    Handle frame = desk.add_child(m.root, "TPanel", "", Rect{0, 0, 800, 600});
    m.pane = desk.add_child(frame, "TJvRichEdit", text, Rect{10, 10, 510, 410});
    return m;
}

// A fresh, empty folder below the system's temporary folder.
inline std::filesystem::path fresh_dir(const std::string& name) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    auto dir = std::filesystem::temp_directory_path() / ("qv_test_" + name + "_" + std::to_string(stamp));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace qv::testing
