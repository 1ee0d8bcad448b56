// The program's entry: builds the desktop bundle once (the Win32 backend on
// Windows, the simulated desktop on Linux), prepares the wrapper folder, and
// runs the role the command line chooses.
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/watcher/entry.h"
#include "app/watcher/run.h"
#include "base/clock.h"
#include "base/env.h"
#include "platform/desktop.h"

#ifdef _WIN32
#include "platform/win32/system_desktop.h"
#else
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_excel.h"
#include "platform/sim/sim_input.h"
#endif

namespace {

// The signal that asked the process to end; the watcher checks it at its
// safe points and ends through its normal clean-up.
volatile std::sig_atomic_t g_signal = 0;

extern "C" void on_signal(int signal) { g_signal = signal; }

#ifndef _WIN32
// An empty simulated desktop: no messenger, no target window, no Excel.
class EmptyDesktop {
public:
    EmptyDesktop(qv::Clock& clock, const qv::Env& env)
        : input_(desk_, clock),
          excel_(clock),
          desktop_{qv::platform::Platform{desk_, desk_, desk_, desk_, clock, env}, input_, &excel_} {}
    qv::platform::Desktop& desktop() { return desktop_; }

private:
    qv::platform::sim::SimDesktop desk_;
    qv::platform::sim::SimInput input_;
    qv::platform::sim::SimExcel excel_;
    qv::platform::Desktop desktop_;
};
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
    qv::Clock& clock = qv::system_clock();
    const qv::Env& env = qv::system_env();
    try {
#ifdef _WIN32
        auto system = qv::platform::win32::SystemDesktop::open(clock, env);
        qv::platform::Desktop& desktop = system->desktop();
#else
        EmptyDesktop empty(clock, env);
        qv::platform::Desktop& desktop = empty.desktop();
#endif
        if (!qv::app::prepare_wrapper_folder(desktop.platform.uia, env, std::cerr)) return 1;

        std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        const std::string prog = qv::app::program_name(argc > 0 ? argv[0] : "quorvale");
        qv::app::EntryRoles roles;
        roles.serve = [] {
            std::cerr << "the console is not available in this build\n";
            return 1;
        };
        roles.run_profile = [&desktop] { return run_watcher(desktop); };
        return qv::app::main_entry(args, prog, roles, std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
}
