// Watcher control and quit.

#include "app/web/app.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/web/route_support.h"

// Last: on Windows it brings in the system headers, whose macros would
// clash with names declared above.
#include <httplib.h>

namespace qv::web {

using namespace detail;

// ---------------------------------------------------------------- watcher control and quit

Json ConsoleApp::api_start() {
    ControlResult result = services_.start_watcher();
    if (!result.ok) refuse(result.message);
    return Json{{"ok", true}, {"message", result.message}};
}

Json ConsoleApp::api_stop() {
    ControlResult result = services_.stop_watcher(std::nullopt, true);
    if (!result.ok) refuse(result.message);
    return Json{{"ok", true}, {"message", result.message}};
}

Json ConsoleApp::api_quit() {
    double delay = options_.quit_delay_seconds;
    start_thread([this, delay] {
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        try {
            shutdown_serve();
        } catch (...) {
        }
        if (options_.exit_process) {
            options_.exit_process(0);
        } else {
            std::_Exit(0);
        }
    });
    return Json{{"ok", true}, {"message", "Quitting"}};
}

}  // namespace qv::web
