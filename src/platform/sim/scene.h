#pragma once
// A simulated desktop that several processes share through a folder, so that
// a running program on Linux (the watcher, the console) can be driven from
// outside by a person or a test.
//
// The folder (the "scene") holds:
//   scene.json  what runs on the desktop: the messenger's chat room, the reply
//               target window, an optional UI Automation chat window, the
//               Excel workbooks and the clicks a click capture will see;
//   chat.txt    the chat's text. Every read of the chat (the messenger pane's
//               text, the UI Automation window's list items) sees the file as
//               it is at that moment: appending a line posts a chat line;
//   sent.txt    every reply sent with Enter, appended as one line
//               "<ISO local time>\t<text>" (backslash, CR and LF in the text
//               written as \\, \r and \n).
//
// Only chat.txt and sent.txt are shared. Everything else (foreground window,
// clipboard, focus, Excel cell values after a write) lives in the process
// that opened the scene. Without a scene (no folder, or no scene.json in it)
// the desktop is empty: no messenger, no Notepad, no Excel.
//
// The scene file (every section optional; rectangles are [left, top, right,
// bottom]):
//   {
//     "messenger": {"title": "[채권] Harnvik", "process": "DEzavMessenger.exe",
//                   "is_32bit": true, "class": "TChatRoomForm", "rect": [...],
//                   "chat_pane": {"class": "TJvRichEdit", "rect": [...]},
//                   "input": {"class": "TRichEdit", "rect": [...]}},
//     "target": {"title": "제목 없음 - 메모장", "process": "notepad.exe",
//                "class": "Notepad", "rect": [...],
//                "edit": {"class": "Edit", "rect": [...]}},
//     "uia": {"title": "VELDRAMOSS", "class": "", "item_class": ""},
//     "excel": {"visible": true, "calculation": "automatic", "recalc_seconds": 0.1,
//               "rect": [...],
//               "workbooks": [{"full_name": "C:\\Desk\\pnl.xlsx", "name": "pnl.xlsx",
//                              "sheets": [{"name": "Sheet1",
//                                          "cells": {"B2": 3.5, "A2": "26-5"},
//                                          "formulas": {"C2": {"of": "B2", "times": -10000,
//                                                              "plus": 35000}}}]}]},
//     "clicks": [{"at": 0.5, "x": 400, "y": 620, "button": "down"},
//                {"at": 0.6, "button": "up"}]
//   }
// A formula cell is `times` × the number in cell `of` + `plus`; it reads as
// #VALUE! while `of` holds text. Click times count in seconds from the first
// left-button query of a capture; a new capture (a query more than one second
// after the last event) plays the clicks again.

#include <filesystem>
#include <memory>

#include "base/clock.h"
#include "base/env.h"
#include "base/errors.h"
#include "platform/desktop.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_excel.h"
#include "platform/sim/sim_input.h"

namespace qv::platform::sim {

inline constexpr const char* SCENE_FILE = "scene.json";
inline constexpr const char* CHAT_FILE = "chat.txt";
inline constexpr const char* SENT_FILE = "sent.txt";

// A scene file that cannot be used; the message names the file and the problem.
class SceneError : public ValueError {
public:
    using ValueError::ValueError;
};

class SceneDesktop {
public:
    // Builds the desktop of the scene in `folder`. An empty path, a missing
    // folder or a folder without scene.json gives the empty desktop. Throws
    // SceneError for a scene file that cannot be read or used.
    static std::unique_ptr<SceneDesktop> open(const std::filesystem::path& folder, Clock& clock, const Env& env);

    ~SceneDesktop();
    SceneDesktop(const SceneDesktop&) = delete;
    SceneDesktop& operator=(const SceneDesktop&) = delete;

    // The bundle handed to the program (Excel automation is always present).
    Desktop& desktop();

    const std::filesystem::path& folder() const;
    // Whether a scene file was loaded.
    bool loaded() const;

    // The parts, for tests and test tools.
    SimDesktop& windows();
    SimInput& input();
    SimExcel& excel();
    // Handles of the scene's windows (0 when the scene has none).
    Handle messenger_window() const;
    Handle chat_pane() const;
    Handle messenger_input() const;
    Handle target_window() const;
    Handle target_edit() const;

    struct Impl;

private:
    explicit SceneDesktop(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::platform::sim
