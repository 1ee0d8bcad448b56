// The request guard's wiring around every route, the page, and the answers
// for a path or a method that no route takes.

#include "app/web/app.h"

#include <filesystem>
#include <vector>

#include "app/admin/policy_sync.h"
#include "app/records/deploy.h"
#include "app/records/machine.h"
#include "app/records/runtime_status.h"
#include "app/web/console_state.h"
#include "app/web/guard.h"
#include "app/web/http_refusals.h"
#include "app/web/page.h"
#include "app/web/route_support.h"
#include "base/files.h"
#include "base/utf.h"

// Last: on Windows it brings in the system headers, whose macros would
// clash with names declared above.
#include <httplib.h>

namespace qv::web {

using namespace detail;

namespace {

// Set on the worker thread for answers that must not carry Cache-Control:
// the guard's refusals and the 500 of an unexpected error.
thread_local bool t_bare_answer = false;

// The routes install_routes() registers (app.cpp), for the Allow header of
// the catch-alls: keep the two lists alike.
struct RouteSpec {
    const char* method;
    const char* path;
};

const std::vector<RouteSpec>& route_table() {
    static const std::vector<RouteSpec> table = {
        {"GET", "/"},
        {"GET", "/api/status"},
        {"GET", "/api/history"},
        {"GET", "/api/profile/active"},
        {"GET", "/api/workbooks"},
        {"POST", "/api/profile"},
        {"POST", "/api/profile/submit"},
        {"POST", "/api/profile/apply"},
        {"POST", "/api/start"},
        {"POST", "/api/stop"},
        {"POST", "/api/quit"},
        {"POST", "/api/calibrate"},
        {"POST", "/api/test-read"},
        {"POST", "/api/test-calc"},
        {"POST", "/api/test-click"},
    };
    return table;
}

// Whether a request for a served file (its path already decoded) names a
// file that lies outside its folder once links are resolved: a link placed
// in a served folder never exposes a file elsewhere.
bool outside_served_folder(const ConsoleDirs& dirs, const std::string& path) {
    const std::pair<std::string, std::filesystem::path> mounts[] = {{"/static/", dirs.static_dir},
                                                                     {"/shared/", dirs.shared}};
    for (const auto& [prefix, folder] : mounts) {
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        std::error_code ec;
        const std::filesystem::path root = std::filesystem::canonical(folder, ec);
        if (ec) return true;
        const std::filesystem::path target =
            std::filesystem::weakly_canonical(folder / utf8_path(path.substr(prefix.size())), ec);
        if (ec) return true;
        const std::filesystem::path rel = target.lexically_relative(root);
        return rel.empty() || *rel.begin() == "..";
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- guard

void ConsoleApp::install_guard() {
    httplib::Server& svr = *server_;

    // Worker threads must never let an error escape.
    svr.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        err() << "ERROR | console request failed method=" << req.method << " path=" << req.path
              << " error=" << what << std::endl;
        t_bare_answer = true;
        res.status = 500;
        res.set_content("Internal Server Error", "text/plain; charset=utf-8");
    });

    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        t_bare_answer = false;
        GuardInput in;
        in.method = req.method;
        in.path = req.path;
        if (req.has_header("Host")) in.host = req.get_header_value("Host");
        if (req.has_header("Origin")) in.origin = req.get_header_value("Origin");
        if (req.has_header(TOKEN_HEADER)) in.token_header = req.get_header_value(TOKEN_HEADER);
        std::size_t cookies = req.get_header_value_count("Cookie");
        if (cookies > 0) {
            std::string joined;
            for (std::size_t i = 0; i < cookies; ++i) {
                if (i) joined += "; ";
                joined += req.get_header_value("Cookie", i);
            }
            in.cookie = joined;
        }
        if (auto refusal = check_request(in, token_, state_.port)) {
            t_bare_answer = true;
            send_json(res, refusal->status, Json{{"error", refusal->error}});
            return httplib::Server::HandlerResponse::Handled;
        }
        if (outside_served_folder(dirs_, req.path)) {
            send_json(res, 404, Json{{"detail", "Not Found"}});
            return httplib::Server::HandlerResponse::Handled;
        }
        if (refuse_unreadable_body(req, res)) return httplib::Server::HandlerResponse::Handled;
        treat_undeclared_body_as_empty(req);
        return httplib::Server::HandlerResponse::Unhandled;
    });

    svr.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        answer_late_refusal_in_json(res);
        if (!t_bare_answer) {
            res.headers.erase("Cache-Control");
            res.set_header("Cache-Control", "no-store");
        }
        t_bare_answer = false;
    });
}

// ---------------------------------------------------------------- page

std::string ConsoleApp::index(const httplib::Request& req) {
    app::MachineCalibration machine = app::load_or_create_machine();
    auto [authorized, signed_profile] = authorized_profile();
    std::string profile_error;
    app::TraderProfile shown;
    if (signed_profile) {
        shown = *signed_profile;
    } else {
        SavedProfile saved = load_saved_profile();
        if (saved.profile) shown = *saved.profile;
        profile_error = saved.error;
    }
    app::RuntimeStatus status = app::read_runtime_status();
    std::string source = read_text(dirs_.templates / "index.html");
    Json context = Json::object();
    context["profile"] = shown.to_dict();
    context["applied"] = shown.to_dict();
    context["machine"] = machine.to_dict();
    context["status"] = status.to_dict();
    context["engine_version"] = app::ENGINE_VERSION;
    context["token"] = token_;
    context["message"] = req.has_param("msg") ? req.get_param_value("msg") : std::string();
    context["deploy_mode"] = app::is_pilot() ? "pilot" : "dev";
    context["authorized"] = authorized;
    // Whether an administration server is set: without one a dev console
    // signs profiles itself and has no approved profile to fetch.
    context["admin_url_set"] = !app::admin_url_setting().empty();
    context["profile_error"] = profile_error;
    context["policy_keys"] = Json::array();
    for (const char* key : app::POLICY_KEYS) context["policy_keys"].push_back(key);
    context["runtime_keys"] = Json::array();
    for (const char* key : app::RUNTIME_KEYS) context["runtime_keys"].push_back(key);
    return render_template(source, context);
}

// ---------------------------------------------------------------- unknown paths and methods

void ConsoleApp::install_fallback_routes() {
    httplib::Server& svr = *server_;

    // Everything else: 405 for a listed path asked with another method, 404
    // for any other path. (The library itself would answer 404 with no body
    // for both.)
    auto fallback = [](const httplib::Request& req, httplib::Response& res) {
        std::string allow;
        for (const auto& route : route_table()) {
            if (req.path == route.path) {
                if (!allow.empty()) allow += ", ";
                allow += route.method;
            }
        }
        if (!allow.empty()) {
            res.set_header("Allow", allow);
            send_json(res, 405, Json{{"detail", "Method Not Allowed"}});
        } else {
            send_json(res, 404, Json{{"detail", "Not Found"}});
        }
    };
    const std::string any = "(.*)";
    svr.Get(any, fallback);
    // A body sent to no route is still held to the limit.
    svr.Post(any, reading_body_first(fallback));
    svr.Put(any, reading_body_first(fallback));
    svr.Patch(any, reading_body_first(fallback));
    svr.Delete(any, reading_body_first(fallback));
    svr.Options(any, fallback);
}

}  // namespace qv::web
