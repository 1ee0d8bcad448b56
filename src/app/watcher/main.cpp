// The program's entry: builds the desktop bundle once (the Win32 backend on
// Windows; on Linux the simulated desktop of the scene folder named by
// QUORVALE_SCENE, else the data folder's "scene"), prepares the wrapper
// folder, and runs the role the command line chooses.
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
// safe points and ends through its normal clean-up.
volatile std::sig_atomic_t g_signal = 0;

extern "C" void on_signal(int signal) { g_signal = signal; }

#ifndef _WIN32
std::filesystem::path scene_folder(const qv::Env& env) {
    if (auto named = env.get("QUORVALE_SCENE"); named && !named->empty()) return qv::utf8_path(*named);
    return qv::app::data_dir() / "scene";
}
#endif

int run_watcher(qv::platform::Desktop& desktop) {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    qv::app::WatcherServices services{desktop, [] { return static_cast<int>(g_signal); }};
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
#ifdef _WIN32
        auto system = qv::platform::win32::SystemDesktop::open(clock, env);
        qv::platform::Desktop& desktop = system->desktop();
#else
        auto scene = qv::platform::sim::SceneDesktop::open(scene_folder(env), clock, env);
        qv::platform::Desktop& desktop = scene->desktop();
#endif
        if (!qv::app::prepare_wrapper_folder(desktop.platform.uia, env, std::cerr)) return 1;

        std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        const std::string prog = qv::app::program_name(argc > 0 ? argv[0] : "quorvale");
        qv::app::EntryRoles roles;
        roles.serve = [&desktop, &clock, &env] {
            auto children = qv::platform::make_system_child_process_api();
            return qv::web::run_local_web(desktop, clock, env, *children);
        };
        roles.run_profile = [&desktop] { return run_watcher(desktop); };
        return qv::app::main_entry(args, prog, roles, std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
}
