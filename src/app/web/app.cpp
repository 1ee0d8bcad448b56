#include "app/web/app.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "app/admin/device.h"
#include "app/records/audit.h"
#include "app/records/deploy.h"
#include "app/records/kpi.h"
#include "app/records/paths.h"
#include "app/web/console_state.h"
#include "app/web/http_refusals.h"
#include "app/web/route_support.h"
#include "app/web/status_reader.h"
#include "base/files.h"

// Last: on Windows it brings in the system headers, whose macros would
// clash with names declared above.
#include <httplib.h>

namespace qv::web {

using namespace detail;

// ---------------------------------------------------------------- application

ConsoleApp::ConsoleApp(ConsoleServices services, ConsoleOptions options)
    : services_(std::move(services)), options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
    dirs_ = ConsoleDirs::under(options_.program_root);
    token_ = options_.token.empty() ? load_or_create_token() : options_.token;
    state_.host = options_.host;
    state_.port = options_.port;
    for (const auto& folder : {dirs_.static_dir, dirs_.shared}) {
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec)) {
            throw OSError("Directory '" + path_text(folder) + "' does not exist");
        }
    }
    // The one status read that must write (the identity records do not
    // exist yet) waits for the route lock like the routes that write them.
    status_reader_ = std::make_unique<StatusReader>(
        [this] {
            std::lock_guard<std::mutex> lock(loop_mutex_);
            return app::load_identity().second.disabled;
        },
        services_.clear_ended_watcher);
    history_ = std::make_unique<app::KpiHistory>(std::nullopt, options_.on_history_read);
    // A stop that comes just as the run begins to listen (after the run
    // looked for one, before the server counts as running) finds nothing to
    // stop. The server makes its worker pool once it counts as running: a
    // stop asked for by then ends it there, before the first request.
    auto make_pool = server_->new_task_queue;
    server_->new_task_queue = [this, make_pool] {
        if (stop_requested_) server_->stop();
        return make_pool();
    };
    install_routes();
}

ConsoleApp::~ConsoleApp() {
    if (server_) server_->stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(threads_mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

std::ostream& ConsoleApp::out() { return options_.out ? *options_.out : std::cout; }
std::ostream& ConsoleApp::err() { return options_.err ? *options_.err : std::cerr; }

void ConsoleApp::start_thread(std::function<void()> body) {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    threads_.emplace_back([this, body = std::move(body)] {
        try {
            body();
        } catch (const std::exception& e) {
            err() << "console worker failed: " << e.what() << std::endl;
        } catch (...) {
            err() << "console worker failed" << std::endl;
        }
    });
}

void ConsoleApp::install_routes() {
    httplib::Server& svr = *server_;

    // The guard's refusals, the 500 of an unexpected error and the
    // Cache-Control rule, around every route below.
    install_guard();

    // No request of the console carries more than a profile: a body declared
    // far larger is refused with 413 and never held in memory. (A body that
    // declares no length is held to the same limit as the routes read it.)
    svr.set_payload_max_length(MAX_REQUEST_BODY);
    // The library's own refusals (400, 413, 414, ...) answer in JSON too.
    answer_library_refusals_in_json(svr);
    svr.set_mount_point("/static", path_text(dirs_.static_dir));
    svr.set_mount_point("/shared", path_text(dirs_.shared));

    auto json_route = [this](Json (ConsoleApp::*fn)()) {
        return [this, fn](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(loop_mutex_);
            try {
                send_json(res, 200, (this->*fn)());
            } catch (const RouteRefusal& r) {
                send_json(res, 400, Json{{"detail", r.what()}});
            }
        };
    };
    auto body_route = [this](Json (ConsoleApp::*fn)(const httplib::Request&)) {
        return [this, fn](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(loop_mutex_);
            try {
                send_json(res, 200, (this->*fn)(req));
            } catch (const RouteRefusal& r) {
                send_json(res, 400, Json{{"detail", r.what()}});
            }
        };
    };

    svr.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(loop_mutex_);
        res.status = 200;
        res.set_content(index(req), "text/html; charset=utf-8");
    });
    // The status poll takes no route lock: it only reads, and never waits
    // behind a click test or Excel.
    svr.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, api_status());
    });
    // Nor does the history: it only reads, and keeps its rows between
    // requests, so that Start and Stop never wait behind a long trail.
    svr.Get("/api/history", [this](const httplib::Request& req, httplib::Response& res) { api_history(req, res); });
    svr.Get("/api/profile/active", json_route(&ConsoleApp::api_profile_active));
    svr.Get("/api/workbooks", json_route(&ConsoleApp::api_workbooks));
    // Every route that may carry a body reads it first, within the limit,
    // before it takes the route lock.
    svr.Post("/api/profile", reading_body_first(body_route(&ConsoleApp::api_profile_save)));
    svr.Post("/api/profile/submit", reading_body_first(body_route(&ConsoleApp::api_profile_submit)));
    svr.Post("/api/profile/apply", reading_body_first(json_route(&ConsoleApp::api_profile_apply)));
    svr.Post("/api/start", reading_body_first(json_route(&ConsoleApp::api_start)));
    svr.Post("/api/stop", reading_body_first(json_route(&ConsoleApp::api_stop)));
    svr.Post("/api/quit", reading_body_first(json_route(&ConsoleApp::api_quit)));
    svr.Post("/api/calibrate", reading_body_first(json_route(&ConsoleApp::api_calibrate)));
    svr.Post("/api/test-read", reading_body_first(body_route(&ConsoleApp::api_test_read)));
    svr.Post("/api/test-calc", reading_body_first(body_route(&ConsoleApp::api_test_calc)));
    svr.Post("/api/test-click", reading_body_first(body_route(&ConsoleApp::api_test_click)));

    // Last: the answers for any other path or method.
    install_fallback_routes();
}

// ---------------------------------------------------------------- start-up and shutdown

Json ConsoleApp::server_audit_fields() {
    Json fields = Json::object();
    std::string name;
    std::string device_id;
    try {
        device_id = app::load_identity().second.device_id;
    } catch (...) {
    }
    if (auto saved = load_saved_profile().profile) name = text_of(saved->profile_name);
    fields["name"] = name;
    fields["device_id"] = device_id;
    fields["engine_version"] = app::ENGINE_VERSION;
    return fields;
}

void ConsoleApp::startup() {
    std::error_code ec;
    std::filesystem::remove(app::data_dir() / "profile.draft.json", ec);
    if (services_.start_policy_poller) services_.start_policy_poller();
    if (services_.start_uploader) services_.start_uploader();
    app::AuditAppend options;
    options.event_detail = "Started";
    options.detail = app::server_detail(state_.host, state_.port);
    options.fields = server_audit_fields();
    app::append_audit("SERVER", options);
}

namespace {

// The watcher's soft wait at the console's end.
constexpr double WATCHER_SOFT_WAIT_SECONDS = 0.5;
// Kept free before the forced exit beyond the soft wait: for writing the stop
// flag, the watcher's last status and a late wake-up.
constexpr double SHUTDOWN_SPARE_SECONDS = 0.2;

}  // namespace

bool ConsoleApp::emit_server_stopped_once() {
    if (state_.stopped_audited.exchange(true)) return false;
    app::AuditAppend options;
    options.event_detail = "Stopped";
    options.detail = app::server_detail(state_.host, state_.port);
    options.fields = server_audit_fields();
    app::append_audit("SERVER", options);
    if (services_.flush_audit) {
        // Once the forced exit is armed, the final pass may take only the
        // time that leaves the watcher's soft stop its wait before it.
        std::optional<double> limit;
        {
            std::lock_guard<std::mutex> lock(forced_exit_mutex_);
            if (forced_exit_at_) {
                double left = std::chrono::duration<double>(*forced_exit_at_ - std::chrono::steady_clock::now()).count();
                limit = std::max(0.0, left - WATCHER_SOFT_WAIT_SECONDS - SHUTDOWN_SPARE_SECONDS);
            }
        }
        services_.flush_audit(limit);
    }
    return true;
}

void ConsoleApp::shutdown_serve() {
    std::lock_guard<std::mutex> lock(shutdown_mutex_);
    emit_server_stopped_once();
    if (services_.stop_watcher) services_.stop_watcher(WATCHER_SOFT_WAIT_SECONDS, false);
}

void ConsoleApp::request_process_exit(double delay_seconds) {
    double delay = std::max(0.05, delay_seconds);
    {
        std::lock_guard<std::mutex> lock(forced_exit_mutex_);
        auto at = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay));
        if (!forced_exit_at_ || at < *forced_exit_at_) forced_exit_at_ = at;
    }
    start_thread([this, delay] {
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        if (options_.exit_process) {
            options_.exit_process(0);
        } else {
            std::_Exit(0);
        }
    });
}

void ConsoleApp::shutdown_hook() {
    shutdown_hook_ran_ = true;
    request_process_exit(options_.forced_exit_delay_seconds);
    try {
        shutdown_serve();
    } catch (const std::exception& e) {
        err() << "console shutdown failed: " << e.what() << std::endl;
    } catch (...) {
    }
}

void ConsoleApp::stop() {
    stop_requested_ = true;
    if (server_) server_->stop();
}

}  // namespace qv::web
