#include "app/web/local_web.h"

#include "app/admin/policy_poller.h"
#include "app/admin/signing.h"
#include "app/control/controller.h"
#include "app/web/app.h"
#include "app/web/uploader.h"

namespace qv::web {

namespace {

ControlResult from(const app::PreflightResult& result) { return ControlResult{result.ok, result.message}; }

}  // namespace

int run_local_web(platform::Desktop& desktop, Clock& clock, const Env& env, platform::ChildProcessApi& children,
                  const std::string& host, int port) {
    app::WatcherController controller(desktop, children);
    // A watcher that ends without saying so is noticed at once, not at the next start.
    controller.watch_children();
    auto watcher_running = [&controller](const app::RuntimeStatus& status) {
        return controller.watcher_running(status);
    };
    auto hold_control = [&controller](const std::function<void()>& action) { controller.while_no_start(action); };
    app::set_poller_hooks({[&controller] { controller.stop_watcher(); }, &clock, watcher_running, hold_control});
    app::UploaderOptions uploader_options;
    uploader_options.clock = &clock;
    uploader_options.env = &env;
    app::AuditUploader uploader(uploader_options);

    ConsoleServices services{desktop, clock};
    services.start_watcher = [&controller] { return from(controller.start_watcher_subprocess()); };
    services.stop_watcher = [&controller](std::optional<double> soft_wait, bool audit) {
        return from(controller.stop_watcher(soft_wait, audit));
    };
    services.list_open_workbooks = [&controller] { return controller.list_open_workbooks(); };
    services.watcher_running = watcher_running;
    services.clear_ended_watcher = [&controller](const app::RuntimeStatus& status) {
        return controller.clear_ended_watcher(status);
    };
    services.start_policy_poller = [] { app::start_policy_poller(); };
    services.start_uploader = [&uploader] { uploader.start(); };
    services.flush_audit = [&uploader](std::optional<double> limit_seconds) { uploader.flush(limit_seconds); };
    services.stop_background = [&uploader] {
        uploader.stop();
        app::stop_policy_poller();
    };

    ConsoleOptions options;
    options.host = host;
    options.port = port;
    options.program_root = app::program_root();
    options.watch_session_end = platform::watch_system_session_end;
    ConsoleApp console(std::move(services), std::move(options));
    int code = console.run();
    app::stop_policy_poller();
    app::set_poller_hooks({});
    return code;
}

}  // namespace qv::web
