// The program's entry: builds the desktop bundle once (the Win32 backend on
// Windows; on Linux the simulated desktop of the scene folder named by
// QUORVALE_SCENE, else the data folder's "scene"), prepares the wrapper
// folder, and runs the role the command line chooses.
#include <atomic>
#include <csignal>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/watcher/entry.h"
#include "app/watcher/run.h"
#include "app/web/local_web.h"
#include "base/clock.h"
#include "base/env.h"
#include "platform/desktop.h"

#ifdef _WIN32
#include "platform/win32/system_desktop.h"
#else
#include "app/records/paths.h"
#include "base/files.h"
#include "platform/sim/scene.h"
#endif

namespace {

// The signal that asked the process to end; the watcher checks it at its
// safe points (the Excel bridge's stop check among them) and ends through
// its normal clean-up. Lock-free, so the handler may set it: on Windows the
// Ctrl+C handler runs on a thread of its own.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_signal(int signal) { g_signal.store(signal); }

#ifndef _WIN32
std::filesystem::path scene_folder(const qv::Env& env) {
    if (auto named = env.get("QUORVALE_SCENE"); named && !named->empty()) return qv::utf8_path(*named);
    return qv::app::data_dir() / "scene";
}
#endif

int run_watcher(qv::platform::Desktop& desktop) {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    qv::app::WatcherServices services{desktop, [] { return g_signal.load(); }};
    try {
        return qv::app::run_watcher_from_profile(services);
    } catch (const qv::app::WatcherInterrupted& stop) {
        return 128 + stop.signal;
    }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    qv::platform::win32::use_utf8_console_output();
#endif
    qv::Clock& clock = qv::system_clock();
    const qv::Env& env = qv::system_env();
    try {
        // The desktop is opened first: the wrapper folder step needs its UI
        // Automation layer. A desktop that does not open (on Linux, a scene
        // file that does not load) fails only the role that needs it, never
        // the help or a usage error.
#ifdef _WIN32
        std::unique_ptr<qv::platform::win32::SystemDesktop> opened;
#else
        std::unique_ptr<qv::platform::sim::SceneDesktop> opened;
#endif
        std::exception_ptr open_error;
        try {
#ifdef _WIN32
            opened = qv::platform::win32::SystemDesktop::open(clock, env);
#else
            opened = qv::platform::sim::SceneDesktop::open(scene_folder(env), clock, env);
#endif
        } catch (const std::exception&) {
            open_error = std::current_exception();
        }
        qv::platform::Desktop* desktop = opened ? &opened->desktop() : nullptr;
        const bool prepared = desktop ? qv::app::prepare_wrapper_folder(desktop->platform.uia, env, std::cerr)
                                      : qv::app::prepare_wrapper_folder(env, std::cerr);
        if (!prepared) return 1;
        auto the_desktop = [desktop, open_error]() -> qv::platform::Desktop& {
            if (!desktop) std::rethrow_exception(open_error);
            return *desktop;
        };

        std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        const std::string prog = qv::app::program_name(argc > 0 ? argv[0] : "quorvale");
        qv::app::EntryRoles roles;
        roles.serve = [&the_desktop, &clock, &env] {
            qv::platform::Desktop& desk = the_desktop();
            auto children = qv::platform::make_system_child_process_api();
            return qv::web::run_local_web(desk, clock, env, *children);
        };
        roles.run_profile = [&the_desktop] { return run_watcher(the_desktop()); };
        return qv::app::main_entry(args, prog, roles, std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
}
