#pragma once
// The console application: the request guard, the page and the JSON API on
// one HTTP server, with the start-up and shutdown work of a console run.
//
// Requests are served by the HTTP library's worker threads, but the route
// handlers run one at a time (a handler that clicks, drives Excel or waits
// for the watcher holds every other request until it returns). Static files,
// the guard's refusals and the status poll (which only reads) do not wait
// for them, nor does the history (which only reads).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/records/machine.h"
#include "app/records/profile.h"
#include "app/records/runtime_status.h"
#include "app/web/console_state.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/value.h"
#include "platform/desktop.h"
#include "platform/session_end.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace qv::app {
struct DeviceRecord;
class KpiHistory;
}

namespace qv::web {

class StatusReader;

// A route's refusal: answered 400 {"detail": message}.
class RouteRefusal : public Error {
public:
    using Error::Error;
};

// The outcome of a watcher start or stop.
struct ControlResult {
    bool ok = false;
    std::string message;
};

// What the console needs of the rest of the program.
struct ConsoleServices {
    platform::Desktop& desktop;
    Clock& clock;
    // Watcher control: start, stop (soft wait or the default, with or
    // without its audit record) and the workbooks open in Excel.
    std::function<ControlResult()> start_watcher;
    std::function<ControlResult(std::optional<double> soft_wait_seconds, bool audit)> stop_watcher;
    std::function<Json()> list_open_workbooks;
    // Watcher control's answer whether the watcher a status names is running
    // (a "SENT" status of a live loop-mode watcher is): the profile guards
    // refuse then, as in every state that is not idle. May be empty.
    std::function<bool(const app::RuntimeStatus&)> watcher_running;
    // Watcher control's repair of a status that says a watcher runs whose
    // process has ended: rewrites the file and answers true when it did.
    // Asked by every status poll, so cheap (a process-id check). May be empty.
    std::function<bool(const app::RuntimeStatus&)> clear_ended_watcher;
    // Background work of a console run: started by the start-up hook; the
    // final upload pass runs with the "Stopped" record, within the seconds
    // it is given when the forced exit is armed (none: its own bounds);
    // stop_background ends the threads when the server has stopped (may be
    // empty).
    std::function<void()> start_policy_poller;
    std::function<void()> start_uploader;
    std::function<void(std::optional<double> limit_seconds)> flush_audit;
    std::function<void()> stop_background;
};

struct ConsoleOptions {
    std::string host = "localhost";
    int port = 8765;  // 0: any free port
    // The folder that holds app/web/templates, app/web/static and shared.
    std::filesystem::path program_root;
    // The token; read or made in the data folder when empty.
    std::string token;
    // SIGINT and SIGTERM (console control events on Windows) stop the server.
    bool handle_signals = true;
    // Starts the watch for the end of the session (log-off, shut-down), which
    // stops the server and holds the session's end until the shutdown work
    // is done, as closing the console window does; empty: not watched.
    platform::WatchSessionEnd watch_session_end;
    // Ends the process at once without clean-up (std::_Exit by default).
    std::function<void(int code)> exit_process;
    double quit_delay_seconds = 0.2;
    double forced_exit_delay_seconds = 1.5;
    // Called with the bound port once the server is ready to serve.
    std::function<void(int port)> on_ready;
    // Called as each history request begins reading the trail (tests hold
    // a request there).
    std::function<void()> on_history_read;
    std::ostream* out = nullptr;  // standard output when null
    std::ostream* err = nullptr;  // standard error when null
};

class ConsoleApp {
public:
    // Builds the application: static folders, guard, routes. Throws
    // qv::OSError "Directory '<folder>' does not exist" when a page folder is
    // missing.
    ConsoleApp(ConsoleServices services, ConsoleOptions options);
    ~ConsoleApp();
    ConsoleApp(const ConsoleApp&) = delete;
    ConsoleApp& operator=(const ConsoleApp&) = delete;

    // Binds, prints the address and token lines, runs the start-up hook,
    // serves until stop(), then runs the shutdown hook. 0 after serving;
    // 1 when the port cannot be bound or the start-up fails.
    int run();
    // Stops the server (any thread; never from a signal handler).
    void stop();

    const std::string& token() const { return token_; }
    int port() const { return state_.port; }

    // The console's last work, whichever road reaches it first: the
    // "Stopped" record with the final upload pass (once per run), then a
    // stop of the watcher with a 0.5 s soft wait and no audit record.
    void shutdown_serve();
    // Appends the SERVER "Stopped" record and makes the final upload pass,
    // once per run; true when it did so now. Once the forced exit is armed,
    // the pass ends in time for the watcher's soft stop to run before it.
    bool emit_server_stopped_once();
    // Ends the process (exit code 0) after the delay, at least 0.05 s.
    void request_process_exit(double delay_seconds = 0.35);

private:
    // app.cpp: construction, route installation, start-up and shutdown
    // (run() lives in server.cpp).
    void install_routes();
    void startup();
    void shutdown_hook();
    Json server_audit_fields();
    std::ostream& out();
    std::ostream& err();

    // Routes, one file per group.
    // routes_page.cpp: the guard's wiring, the page, the answers for
    // unknown paths and methods.
    void install_guard();
    void install_fallback_routes();
    std::string index(const httplib::Request& req);
    // routes_status.cpp: status and read routes.
    Json api_status();
    // GET /api/history, served without the route lock, by at most a few
    // workers at a time.
    void api_history(const httplib::Request& req, httplib::Response& res);
    Json api_profile_active();
    Json api_workbooks();
    // routes_profile.cpp: profile settings.
    Json api_profile_save(const httplib::Request& req);
    app::TraderProfile save_runtime_from_body(const Json& data, const std::string& section = "");
    // routes_submit.cpp: submit and apply.
    Json api_profile_submit(const httplib::Request& req);
    Json api_profile_apply();
    app::TraderProfile policy_profile_from_request(const Json& data);
    // routes_control.cpp: watcher control and quit.
    Json api_start();
    Json api_stop();
    Json api_quit();
    // routes_setup.cpp: setup tests and calibration.
    Json api_calibrate();
    Json api_test_read(const httplib::Request& req);
    Json api_test_calc(const httplib::Request& req);
    Json api_test_click(const httplib::Request& req);
    app::MachineCalibration machine_with_optional_coords(const Json& data);
    // A setup test's step that failed: recorded in the settings trail, then refused.
    [[noreturn]] void refuse_setup_test(const app::TraderProfile& profile, const app::DeviceRecord& device,
                                        const app::MachineCalibration& machine, int step,
                                        const std::string& message);
    // A step that passed: recorded with the `recorded` members added to its
    // result; the answer holds the `answered` members and the profile.
    Json pass_setup_test(const app::TraderProfile& profile, const app::DeviceRecord& device,
                         const app::MachineCalibration& machine, int step, const std::string& message,
                         const Json& recorded = Json::object(), const Json& answered = Json::object());

    // route_support.cpp: the profile guards and the settings trail that
    // several groups share.
    void require_stopped();
    app::TraderProfile require_authorized();
    void reject_locked_policy_changes(const app::TraderProfile& existing, const Json& data);
    app::TraderProfile runtime_profile_from_body(const Json& data, const std::string& section = "");
    void append_settings_audit(const app::TraderProfile& profile, const app::DeviceRecord& device,
                               const std::string& event_detail,
                               const std::optional<app::MachineCalibration>& machine = std::nullopt,
                               const Json& send_input_x = nullptr, const Json& send_input_y = nullptr,
                               const Json& result = nullptr);

    void start_thread(std::function<void()> body);

    ConsoleServices services_;
    ConsoleOptions options_;
    ConsoleDirs dirs_;
    std::string token_;
    ServeState state_;
    std::unique_ptr<httplib::Server> server_;
    // GET /api/status, served without the route lock.
    std::unique_ptr<StatusReader> status_reader_;
    // GET /api/history: the KPI rows kept between requests.
    std::unique_ptr<app::KpiHistory> history_;
    // How many history requests hold a worker now (until their answer is
    // written).
    std::shared_ptr<std::atomic<int>> history_requests_ = std::make_shared<std::atomic<int>>(0);
    std::mutex loop_mutex_;       // one route handler at a time
    std::mutex shutdown_mutex_;   // one road through the shutdown work at a time
    std::atomic<bool> shutdown_hook_ran_{false};
    // When the earliest forced exit armed in this run fires (none yet).
    std::mutex forced_exit_mutex_;
    std::optional<std::chrono::steady_clock::time_point> forced_exit_at_;
    std::atomic<bool> stop_requested_{false};
    std::mutex threads_mutex_;
    std::vector<std::thread> threads_;
};

}  // namespace qv::web
