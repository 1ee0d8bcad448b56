#include "app/web/app.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <set>

#include "app/admin/client.h"
#include "app/admin/device.h"
#include "app/admin/policy_sync.h"
#include "app/admin/profile_signature.h"
#include "app/records/adapter.h"
#include "app/records/audit.h"
#include "app/records/deploy.h"
#include "app/records/kpi.h"
#include "app/records/paths.h"
#include "app/records/policy.h"
#include "app/records/profile_store.h"
#include "app/records/runtime_status.h"
#include "app/web/guard.h"
#include "app/web/page.h"
#include "app/web/setup_text.h"
#include "base/files.h"
#include "base/json.h"
#include "base/number.h"
#include "base/repr.h"
#include "base/text.h"
#include "base/utf.h"
#include "core/quote_parser.h"
#include "excel/bridge.h"
#include "excel/workbooks.h"
#include "send/calibration.h"
#include "send/ui.h"
#include "source/reader.h"

// Last: on Windows it brings in the system headers, whose macros would
// clash with names declared above.
#include <httplib.h>

namespace qv::web {

namespace {

constexpr const char* DEFAULT_TEMPLATE_TEXT = "{instrument} {confirm_token} \xE3\x85\x8E\xE3\x85\x88";

// Set on the worker thread for answers that must not carry Cache-Control:
// the guard's refusals and the 500 of an unexpected error.
thread_local bool t_bare_answer = false;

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

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(json_text(body), "application/json");
}

[[noreturn]] void refuse(const std::string& message) { throw RouteRefusal(message); }

// A field's value as text: null and absent as the empty text.
std::string text_of(const Json& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    return to_text(value);
}

std::string member_text(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) return "";
    return text_of(object[key]);
}

Json read_body_object(const httplib::Request& req) {
    Json body = parse_json(req.body);  // not JSON at all: 500
    if (!body.is_object()) refuse("Profile required");
    return body;
}

// The saved profile, or nullopt with the reason when it is missing, invalid
// or not readable as JSON. The file itself is never touched.
struct SavedProfile {
    std::optional<app::TraderProfile> profile;
    std::string error;
};

SavedProfile load_saved_profile() {
    try {
        return {app::load_profile(), ""};
    } catch (const app::ProfileError& e) {
        return {std::nullopt, ""};
    } catch (const ValueError& e) {
        return {std::nullopt, std::string("profile.json cannot be read: ") + e.what()};
    }
}

bool has_coords(const Json& data) { return data.contains("send_input_x") || data.contains("send_input_y"); }

// Sets the click-point ratios the request holds and validates the record.
void apply_coords(app::MachineCalibration& machine, const Json& data) {
    try {
        if (data.contains("send_input_x")) machine.send_input_x = to_float(data["send_input_x"]);
        if (data.contains("send_input_y")) machine.send_input_y = to_float(data["send_input_y"]);
        machine.validate();
    } catch (const std::exception& e) {
        refuse(e.what());
    }
}

// The part of a last quote after the instrument code: what follows the
// first run of white space of the stripped text.
std::string quote_token(const std::string& last_quote) {
    std::string text = strip(last_quote);
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!is_space(next_cp(text, pos))) continue;
        std::size_t after = pos;
        while (after < text.size()) {
            std::size_t here = after;
            if (!is_space(next_cp(text, after))) {
                after = here;
                break;
            }
        }
        return text.substr(after);
    }
    return "";
}

app::ProfileSignatureOps signature_ops() { return app::profile_signature_ops(); }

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
        return httplib::Server::HandlerResponse::Unhandled;
    });

    svr.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        if (!t_bare_answer) {
            res.headers.erase("Cache-Control");
            res.set_header("Cache-Control", "no-store");
        }
        t_bare_answer = false;
    });

    // No request of the console carries more than a profile: a body declared
    // far larger is refused with 413 and never held in memory.
    svr.set_payload_max_length(1024 * 1024);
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
    svr.Get("/api/status", json_route(&ConsoleApp::api_status));
    svr.Get("/api/history", json_route(&ConsoleApp::api_history));
    svr.Get("/api/profile/active", json_route(&ConsoleApp::api_profile_active));
    svr.Get("/api/workbooks", json_route(&ConsoleApp::api_workbooks));
    svr.Post("/api/profile", body_route(&ConsoleApp::api_profile_save));
    svr.Post("/api/profile/submit", body_route(&ConsoleApp::api_profile_submit));
    svr.Post("/api/profile/apply", json_route(&ConsoleApp::api_profile_apply));
    svr.Post("/api/start", json_route(&ConsoleApp::api_start));
    svr.Post("/api/stop", json_route(&ConsoleApp::api_stop));
    svr.Post("/api/quit", json_route(&ConsoleApp::api_quit));
    svr.Post("/api/calibrate", json_route(&ConsoleApp::api_calibrate));
    svr.Post("/api/test-read", body_route(&ConsoleApp::api_test_read));
    svr.Post("/api/test-calc", body_route(&ConsoleApp::api_test_calc));
    svr.Post("/api/test-click", body_route(&ConsoleApp::api_test_click));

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
    svr.Post(any, fallback);
    svr.Put(any, fallback);
    svr.Patch(any, fallback);
    svr.Delete(any, fallback);
    svr.Options(any, fallback);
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
    context["profile_error"] = profile_error;
    context["policy_keys"] = Json::array();
    for (const char* key : app::POLICY_KEYS) context["policy_keys"].push_back(key);
    context["runtime_keys"] = Json::array();
    for (const char* key : app::RUNTIME_KEYS) context["runtime_keys"].push_back(key);
    return render_template(source, context);
}

// ---------------------------------------------------------------- read API

Json ConsoleApp::api_status() {
    app::RuntimeStatus status = app::read_runtime_status();
    std::string threshold_op = "<=";
    std::string side = "BID";
    auto [authorized, signed_profile] = authorized_profile();
    std::optional<app::TraderProfile> source = signed_profile;
    if (!source) source = load_saved_profile().profile;
    if (source) {
        if (truthy(source->threshold_op)) threshold_op = text_of(source->threshold_op);
        if (truthy(source->looking_for)) side = text_of(source->looking_for);
    }
    app::DeviceRecord device = app::load_identity().second;
    std::string token = quote_token(text_of(status.last_quote));

    Json answer = status.to_dict();
    answer["last_level"] = source::level_digits(token, side);
    answer["threshold_op"] = threshold_op;
    answer["deploy_mode"] = app::is_pilot() ? "pilot" : "dev";
    answer["audit_upload"] = app::read_audit_upload_status();
    answer["profile_sync"] = app::get_last_profile_sync();
    answer["authorized"] = authorized;
    answer["recommended_engine_version"] = app::get_recommended_engine_version();
    answer["engine_version"] = app::ENGINE_VERSION;
    answer["device_disabled"] = device.disabled;
    return answer;
}

Json ConsoleApp::api_history() { return Json{{"rows", app::list_kpi_history()}}; }

Json ConsoleApp::api_profile_active() {
    auto [authorized, profile] = authorized_profile();
    Json answer = Json::object();
    answer["authorized"] = authorized;
    answer["profile"] = profile ? profile->to_dict() : Json(nullptr);
    answer["defaults"] = app::TraderProfile{}.to_dict();
    return answer;
}

Json ConsoleApp::api_workbooks() {
    Json list = services_.list_open_workbooks ? services_.list_open_workbooks() : Json::array();
    return Json{{"workbooks", list}};
}

// ---------------------------------------------------------------- profile guards

void ConsoleApp::require_stopped() {
    Json state = app::read_runtime_status().state;
    if (!state.is_string() || !is_idle_state(state.get<std::string>())) refuse("Stop watcher before changing profile");
}

app::TraderProfile ConsoleApp::require_authorized() {
    auto [authorized, profile] = authorized_profile();
    if (!authorized || !profile) refuse("Profile not applied");
    return *profile;
}

void ConsoleApp::reject_locked_policy_changes(const app::TraderProfile& existing, const Json& data) {
    Json probe = existing.to_dict();
    for (const char* key : app::POLICY_KEYS)
        if (data.contains(key)) probe[key] = data[key];
    if (!app::policy_fields_equal(probe, existing.to_dict())) refuse("Locked fields cannot change in Settings");
}

app::TraderProfile ConsoleApp::runtime_profile_from_body(const Json& data, const std::string& section) {
    require_stopped();
    app::TraderProfile existing = require_authorized();
    std::optional<std::string> signature = app::load_profile_signature();
    if (!signature || signature->empty()) refuse("Profile not applied");
    try {
        app::verify_signed_profile(existing, signature);
    } catch (const app::AuthorizationError&) {
        refuse("Profile not applied");
    }
    reject_locked_policy_changes(existing, data);

    app::TraderProfile profile;
    try {
        if (!section.empty()) {
            profile = app::apply_runtime_section(existing, data, section);
        } else {
            Json merged = existing.to_dict();
            for (const char* key : app::RUNTIME_KEYS)
                if (data.contains(key)) merged[key] = data[key];
            profile = app::TraderProfile::from_dict(merged);
            long long mode = to_int(existing.mode);
            if (mode == 3) profile.dezav_chat_title = app::VELDRAMOSS_CHAT_TITLE;
            if (mode != 1) profile.send_chat_title = app::NOTEPAD_CHAT_TITLE;
            profile.validate_policy();
            profile.validate_runtime();
            if (text_of(profile.decision) != "level") profile.require_cell_addrs();
        }
    } catch (const app::ProfileError& e) {
        refuse(e.what());
    }
    if (!app::policy_fields_equal(profile, existing)) refuse("Locked fields cannot change in Settings");
    return profile;
}

app::MachineCalibration ConsoleApp::machine_with_optional_coords(const Json& data) {
    app::MachineCalibration machine = app::load_or_create_machine();
    if (!has_coords(data)) return machine;
    apply_coords(machine, data);
    return machine;
}

void ConsoleApp::append_settings_audit(const app::TraderProfile& profile, const app::DeviceRecord& device,
                                       const std::string& event_detail,
                                       const std::optional<app::MachineCalibration>& machine,
                                       const Json& send_input_x, const Json& send_input_y, const Json& result) {
    app::AuditAppend options;
    options.event_detail = event_detail;
    options.detail = app::settings_detail(profile, machine, send_input_x, send_input_y, result);
    Json fields = Json::object();
    fields["name"] = profile.profile_name;
    fields["device_id"] = device.device_id;
    fields["engine_version"] = app::ENGINE_VERSION;
    options.fields = fields;
    app::append_audit("SETTINGS", options);
}

app::TraderProfile ConsoleApp::save_runtime_from_body(const Json& data, const std::string& section) {
    app::TraderProfile profile = runtime_profile_from_body(data, section);
    auto [machine, device] = app::load_identity();

    // Saving stamps the current layout version on the profile. A profile
    // signed in an older layout would then no longer verify and would
    // silently stop counting as applied: refuse before anything is written.
    app::TraderProfile stamped = profile;
    stamped.profile_schema_version = app::PROFILE_SCHEMA_VERSION;
    try {
        app::verify_signed_profile(stamped, app::load_profile_signature());
    } catch (const app::AuthorizationError&) {
        refuse("Settings cannot be saved: the profile's signature would no longer hold. Apply the approved profile "
               "again first");
    }

    if (has_coords(data)) {
        apply_coords(machine, data);
        try {
            app::save_machine(machine);
        } catch (const std::exception& e) {
            refuse(e.what());
        }
    }
    app::save_profile_raw(profile);
    append_settings_audit(profile, device, "Saved", machine);
    return profile;
}

Json ConsoleApp::api_profile_save(const httplib::Request& req) {
    Json body = read_body_object(req);
    if (!body.contains("runtime_only") || !truthy(body["runtime_only"])) refuse("Use Apply to change profile");
    std::string section = strip(member_text(body, "runtime_section"));
    app::TraderProfile profile = save_runtime_from_body(body, section);
    Json answer = Json::object();
    answer["ok"] = true;
    answer["profile"] = profile.to_dict();
    answer["mode"] = "runtime";
    return answer;
}

// ---------------------------------------------------------------- submit and apply

app::TraderProfile ConsoleApp::policy_profile_from_request(const Json& data) {
    // A stored profile that is missing, invalid or unreadable counts as none,
    // so that a new one can always be submitted over it.
    std::optional<app::TraderProfile> stored = load_saved_profile().profile;
    Json version = 0;
    Json prev_template = DEFAULT_TEMPLATE_TEXT;
    Json prev_mode = nullptr;
    if (stored) {
        version = to_int(stored->profile_version);
        prev_template = stored->message_template;
        prev_mode = to_int(stored->mode);
    }
    std::string name = strip(member_text(data, "profile_name"));

    Json record = stored ? stored->to_dict() : Json::object();
    for (auto it = data.begin(); it != data.end(); ++it) record[it.key()] = it.value();
    record["profile_version"] = version;
    record["profile_name"] = name;
    record["message_template"] =
        data.contains("message_template") && truthy(data["message_template"]) ? data["message_template"] : prev_template;
    record["yield_prefix_cell"] = "";

    Json mode = record.contains("mode") ? record["mode"] : Json(nullptr);
    long long mode_number = (mode.is_null() || (mode.is_string() && mode.get<std::string>().empty())) ? 0 : to_int(mode);
    if (mode_number == 1) record["sent_after"] = "one-shot";
    app::apply_mode_window_titles(record, prev_mode);

    app::TraderProfile profile = app::TraderProfile::from_dict(record);
    profile.validate_policy();
    return profile;
}

Json ConsoleApp::api_profile_submit(const httplib::Request& req) {
    require_stopped();
    Json body = read_body_object(req);
    app::TraderProfile profile;
    try {
        profile = policy_profile_from_request(body);
    } catch (const app::ProfileError& e) {
        refuse(e.what());
    }
    auto [machine, device] = app::load_identity();
    if (has_coords(body)) {
        apply_coords(machine, body);
        try {
            app::save_machine(machine);
        } catch (const std::exception& e) {
            refuse(e.what());
        }
    }
    std::string url = app::admin_url_setting();

    auto audit = [&, &device = device](const std::string& text, const Json& detail, bool with_version, const Json& name) {
        app::AuditAppend options;
        options.event_detail = text;
        options.detail = detail;
        Json fields = Json::object();
        fields["name"] = name;
        fields["device_id"] = device.device_id;
        if (with_version) fields["engine_version"] = app::ENGINE_VERSION;
        options.fields = fields;
        app::append_audit("PROFILE", options);
    };

    if (app::is_dev() && url.empty()) {
        app::TraderProfile saved;
        try {
            saved = app::save_profile(profile);
        } catch (const app::ProfileError& e) {
            refuse(e.what());
        }
        app::save_profile_signature(app::sign_profile_dict(saved));
        audit("Applied", app::profile_detail(saved), true, saved.profile_name);
        Json answer = Json::object();
        answer["ok"] = true;
        answer["profile"] = saved.to_dict();
        answer["mode"] = "dev_local_apply";
        return answer;
    }
    if (url.empty()) refuse("QUORVALE_ADMIN_URL required");

    Json resp;
    try {
        resp = app::submit_profile(url, device, profile);
    } catch (const app::AdminClientError& e) {
        audit(e.what(), app::profile_detail(profile), false, profile.profile_name);
        refuse(e.what());
    }
    if (!resp.is_object()) throw RuntimeError("Admin answer is not a JSON object");
    std::string signature = member_text(resp, "signature");
    Json raw = resp.contains("profile") ? resp["profile"] : Json(nullptr);
    if (signature.empty() || !raw.is_object()) refuse("Signed profile missing from Admin");

    app::TraderProfile applied;
    try {
        applied = app::TraderProfile::from_dict(raw);
        app::apply_signed_profile(applied, signature, signature_ops());
    } catch (const std::exception& e) {
        audit(e.what(), app::profile_detail(profile), false, profile.profile_name);
        refuse(e.what());
    }
    audit("Applied", app::profile_detail(applied), true, applied.profile_name);
    Json answer = Json::object();
    answer["ok"] = true;
    answer["profile"] = applied.to_dict();
    for (auto it = resp.begin(); it != resp.end(); ++it) answer[it.key()] = it.value();
    return answer;
}

Json ConsoleApp::api_profile_apply() {
    require_stopped();
    std::string url = app::admin_url_setting();
    if (url.empty()) refuse("QUORVALE_ADMIN_URL required");
    app::DeviceRecord device = app::load_identity().second;

    auto audit_failure = [&](const std::string& text) {
        app::AuditAppend options;
        options.event_detail = text;
        options.detail = Json::object();
        options.fields = Json{{"device_id", device.device_id}};
        app::append_audit("PROFILE", options);
    };

    app::TraderProfile profile;
    try {
        Json data = app::fetch_signed_profile(url, device);
        if (!data.is_object() || !data.contains("profile")) throw KeyError("'profile'");
        if (!data.contains("signature")) throw KeyError("'signature'");
        profile = app::TraderProfile::from_dict(data["profile"]);
        app::apply_signed_profile(profile, text_of(data["signature"]), signature_ops());
    } catch (const app::AdminClientError& e) {
        // Only the server's own "no such profile" answer withdraws the local
        // approval; an error text that merely mentions 404 does not.
        if (e.http_status() == 404) {
            auto stored = app::load_profile_signature();
            if (stored && !stored->empty()) app::clear_profile_signature();
        }
        audit_failure(e.what());
        refuse(e.what());
    } catch (const std::exception& e) {
        audit_failure(e.what());
        refuse(e.what());
    }
    Json answer = Json::object();
    answer["ok"] = true;
    answer["profile"] = profile.to_dict();
    return answer;
}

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

// ---------------------------------------------------------------- setup tests

Json ConsoleApp::api_calibrate() {
    require_stopped();
    app::TraderProfile profile = require_authorized();
    auto [machine, device] = app::load_identity();
    config::Config cfg = app::config_from_profile(profile, machine);
    platform::Platform& p = services_.desktop.platform;
    send::ChatSender sender(send::SendServices{p.window, p.process, services_.desktop.input, services_.clock});
    std::pair<double, double> point;
    try {
        point = app::capture_click_ratio(sender, cfg);
    } catch (const app::CalibrationError& e) {
        refuse_setup_test(profile, device, machine, 3, e.what());
    }
    append_settings_audit(profile, device, "3 Captured", machine, point.first, point.second,
                          Json{{"step", 3}, {"ok", true}, {"message", "Captured"}});
    Json answer = Json::object();
    answer["ok"] = true;
    answer["send_input_x"] = point.first;
    answer["send_input_y"] = point.second;
    return answer;
}

Json ConsoleApp::api_test_read(const httplib::Request& req) {
    Json body = read_body_object(req);
    app::TraderProfile profile = runtime_profile_from_body(body, "read");
    auto [machine, device] = app::load_identity();
    config::Config cfg = app::config_from_profile(profile, machine);
    std::string line;
    try {
        auto reader = source::create_source_reader(cfg, services_.desktop.platform);
        if (cfg.mode == 3) {
            auto lines = reader->get_visible_message_lines();
            if (!lines.empty()) line = lines.front().watermark_key;
        } else {
            reader->find_source_window();
            auto lines = reader->get_visible_message_lines();
            std::vector<std::string> texts;
            texts.reserve(lines.size());
            for (const auto& l : lines) texts.push_back(l.text);
            auto quotes = source::filter_quote_like_texts(texts);
            if (!quotes.empty()) line = quotes.back();
        }
    } catch (const std::exception& e) {
        refuse_setup_test(profile, device, machine, 1, std::string("Source preflight failed: ") + e.what());
    }
    return pass_setup_test(profile, device, machine, 1, "[테스트 결과] (조건 적용 X) 최근 호가: " + line,
                           Json{{"line", line}}, Json{{"line", line}});
}

Json ConsoleApp::api_test_calc(const httplib::Request& req) {
    Json body = read_body_object(req);
    app::TraderProfile profile = runtime_profile_from_body(body, "calc");
    auto [machine, device] = app::load_identity();
    excel::ExcelBridge bridge(services_.desktop.automation, services_.clock, text_of(profile.excel_workbook),
                              text_of(profile.excel_sheet));
    const std::string input_cell = text_of(profile.yield_input_cell);
    const std::string pnl_cell = text_of(profile.pnl_cell);
    std::string input_text;
    std::string output_text;
    std::optional<std::string> failure;
    try {
        bridge.connect();
        if (!bridge.wb()) throw excel::ExcelBridgeError("Workbook is not bound");
        auto [name, full_name] = excel::workbook_identity(*bridge.wb());
        const std::string configured = text_of(profile.excel_workbook);
        if (!excel::workbook_matches_open(configured, name, full_name)) {
            throw excel::ExcelBridgeError("Workbook FullName mismatch profile=" + qv::quoted(configured) +
                                          " open=" + qv::quoted(full_name));
        }
        bridge.require_automatic_calculation();
        double yield = source::digits_to_yield(std::string("80"), to_float(profile.yield_prefix));
        bridge.write_yield_read_pnl(input_cell, pnl_cell, yield);
        input_text = bridge.read_cell_text(input_cell);
        output_text = bridge.read_cell_text(pnl_cell);
    } catch (const excel::ExcelBridgeError& e) {
        failure = e.what();
    } catch (const OSError& e) {
        failure = e.what();
    } catch (const ValueError& e) {
        failure = e.what();
    } catch (...) {
        try {
            bridge.release_workbook();
        } catch (...) {
        }
        throw;
    }
    try {
        bridge.release_workbook();
    } catch (...) {
    }
    if (failure) refuse_setup_test(profile, device, machine, 2, "Excel preflight failed: " + *failure);
    std::string message = "[테스트 결과] 80 입력 시도: " + input_cell + "=" + fmt_test_cell(input_text) + ", " +
                          pnl_cell + "=" + fmt_test_cell(output_text) + ", " +
                          threshold_clause(output_text, profile.threshold, profile.threshold_op);
    return pass_setup_test(profile, device, machine, 2, message,
                           Json{{"yield_input_cell", input_text}, {"output_cell", output_text}});
}

Json ConsoleApp::api_test_click(const httplib::Request& req) {
    Json body = read_body_object(req);
    app::TraderProfile profile = runtime_profile_from_body(body, "write");
    app::MachineCalibration machine = machine_with_optional_coords(body);
    config::Config cfg = app::config_from_profile(profile, machine);
    app::DeviceRecord device = app::load_identity().second;
    platform::Platform& p = services_.desktop.platform;
    send::ChatSender sender(send::SendServices{p.window, p.process, services_.desktop.input, services_.clock});
    try {
        sender.click_only(cfg, /*require_focus=*/false);
    } catch (const send::SendError& e) {
        refuse_setup_test(profile, device, machine, 3, std::string("Send target preflight failed: ") + e.what());
    }
    std::string message = "[테스트 결과] 클릭 성공: 창=" + write_window_label(profile.mode) +
                          ", X=" + fixed_text(to_float(machine.send_input_x), 2) +
                          ", Y=" + fixed_text(to_float(machine.send_input_y), 2);
    return pass_setup_test(profile, device, machine, 3, message);
}

void ConsoleApp::refuse_setup_test(const app::TraderProfile& profile, const app::DeviceRecord& device,
                                   const app::MachineCalibration& machine, int step, const std::string& message) {
    append_settings_audit(profile, device, std::to_string(step) + " " + message, machine, nullptr, nullptr,
                          Json{{"step", step}, {"ok", false}, {"message", message}});
    refuse(message);
}

Json ConsoleApp::pass_setup_test(const app::TraderProfile& profile, const app::DeviceRecord& device,
                                 const app::MachineCalibration& machine, int step, const std::string& message,
                                 const Json& recorded, const Json& answered) {
    Json result = Json{{"step", step}, {"ok", true}, {"message", message}};
    for (auto it = recorded.begin(); it != recorded.end(); ++it) result[it.key()] = it.value();
    append_settings_audit(profile, device, std::to_string(step) + " Test ok", machine, nullptr, nullptr, result);
    Json answer = Json{{"ok", true}, {"message", message}};
    for (auto it = answered.begin(); it != answered.end(); ++it) answer[it.key()] = it.value();
    answer["profile"] = profile.to_dict();
    return answer;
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

bool ConsoleApp::emit_server_stopped_once() {
    if (state_.stopped_audited.exchange(true)) return false;
    app::AuditAppend options;
    options.event_detail = "Stopped";
    options.detail = app::server_detail(state_.host, state_.port);
    options.fields = server_audit_fields();
    app::append_audit("SERVER", options);
    if (services_.flush_audit) services_.flush_audit();
    return true;
}

void ConsoleApp::shutdown_serve() {
    std::lock_guard<std::mutex> lock(shutdown_mutex_);
    emit_server_stopped_once();
    if (services_.stop_watcher) services_.stop_watcher(0.5, false);
}

void ConsoleApp::request_process_exit(double delay_seconds) {
    double delay = std::max(0.05, delay_seconds);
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
