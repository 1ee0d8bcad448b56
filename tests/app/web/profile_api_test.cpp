// The status and read routes, the settings save, and the exchange of
// profiles with the administration server.
#include "app/web/console_fixture.h"

#include <deque>
#include <functional>
#include <iterator>

#include "app/admin/client.h"
#include "app/admin/support/missing_profile_cases.h"
#include "app/admin/profile_signature.h"
#include "app/records/machine.h"
#include "app/records/paths.h"

namespace qv::testing {
namespace {

// The administration server behind the client's transport seam.
class FakeTransport : public app::HttpTransport {
public:
    app::HttpResponse send(const app::HttpRequest& request) override {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        if (answers_.empty()) return {500, "no answer queued"};
        auto answer = answers_.front();
        answers_.pop_front();
        return answer;
    }
    void queue(int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back({status, body});
    }
    std::vector<app::HttpRequest> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    std::mutex mutex_;
    std::deque<app::HttpResponse> answers_;
    std::vector<app::HttpRequest> requests_;
};

class ProfileApiTest : public ConsoleTest {
protected:
    void use_admin_server() {
        env_.set("QUORVALE_ADMIN_URL", " https://admin.example/ ");
        transport_ = std::make_shared<FakeTransport>();
        app::set_admin_transport(transport_);
    }
    std::vector<std::string> keys(const Json& object) {
        std::vector<std::string> out;
        for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
        return out;
    }
    std::shared_ptr<FakeTransport> transport_;
};

TEST_F(ProfileApiTest, StatusWithNothingRecorded) {
    start_console();
    auto res = get("/api/status");
    ASSERT_EQ(res->status, 200);
    Json s = body_of(res);
    EXPECT_EQ(keys(s), (std::vector<std::string>{
                           "state", "watcher_pid", "heartbeat_at", "instrument", "looking_for", "required_qty",
                           "last_quote", "last_pnl", "threshold", "last_action", "last_error", "profile_version",
                           "engine_version", "last_level", "threshold_op", "deploy_mode", "audit_upload",
                           "profile_sync", "authorized", "recommended_engine_version", "device_disabled"}));
    EXPECT_EQ(s["state"], "STOPPED");
    EXPECT_EQ(s["engine_version"], "0.7.0");
    EXPECT_EQ(s["last_level"], "");
    EXPECT_EQ(s["threshold_op"], "<=");  // not the default profile's ">="
    EXPECT_EQ(s["deploy_mode"], "pilot");
    EXPECT_EQ(s["audit_upload"], (Json{{"ok", true}, {"pending", 0}, {"stale", false}}));
    EXPECT_EQ(s["profile_sync"], Json::object());
    EXPECT_EQ(s["authorized"], false);
    EXPECT_EQ(s["device_disabled"], false);

    // An upload status that is not UTF-8 text is shown as unreadable.
    write_file(app::audit_upload_status_path(), "{\"error\": \"\xFF\"}");
    auto unreadable = get("/api/status");
    ASSERT_EQ(unreadable->status, 200);
    EXPECT_EQ(body_of(unreadable)["audit_upload"]["error"], "status unreadable");
}

TEST_F(ProfileApiTest, StatusLevelsAndProfileSide) {
    app::TraderProfile p;
    p.threshold_op = ">=";
    p.looking_for = "OFFER";
    app::save_profile_raw(p);  // saved, never signed
    app::RuntimeStatus s;
    s.state = "WATCHING";
    s.engine_version = "0.6.9";
    s.last_quote = "26-5 12+";
    app::write_runtime_status(s);
    start_console();
    Json a = body_of(get("/api/status"));
    EXPECT_EQ(a["threshold_op"], ">=");
    EXPECT_EQ(a["authorized"], false);
    EXPECT_EQ(a["engine_version"], "0.7.0");
    EXPECT_EQ(a["last_level"], "12");
    EXPECT_EQ(a["looking_for"], "");  // the status record's, not the profile's

    s.last_quote = "26-5";
    app::write_runtime_status(s);
    EXPECT_EQ(body_of(get("/api/status"))["last_level"], "");
}

TEST_F(ProfileApiTest, ReadRoutes) {
    control_.workbooks = Json::array({{{"name", "a.xlsx"}, {"full_name", "C:\\a.xlsx"}, {"sheets", {"S"}}}});
    start_console();
    EXPECT_EQ(get("/api/history")->body, R"({"rows":[]})");
    EXPECT_EQ(body_of(get("/api/workbooks")), (Json{{"workbooks", control_.workbooks}}));

    Json active = body_of(get("/api/profile/active"));
    EXPECT_EQ(keys(active), (std::vector<std::string>{"authorized", "profile", "defaults"}));
    EXPECT_EQ(active["authorized"], false);
    EXPECT_TRUE(active["profile"].is_null());
    EXPECT_EQ(active["defaults"], app::TraderProfile{}.to_dict());

    app::TraderProfile p;
    p.profile_name = "desk-a";
    store_applied(p);
    active = body_of(get("/api/profile/active"));
    EXPECT_EQ(active["authorized"], true);
    EXPECT_EQ(active["profile"]["profile_name"], "desk-a");
    EXPECT_EQ(body_of(get("/api/status"))["authorized"], true);
}

TEST_F(ProfileApiTest, SaveRefusals) {
    store_applied(excel_profile());
    start_console();
    struct Row {
        const char* what;
        Json body;
        const char* detail;
    };
    const std::vector<Row> rows = {
        {"not runtime", {{"instrument", "26-5"}}, "Use Apply to change profile"},
        {"locked field", {{"runtime_only", true}, {"profile_name", "other"}}, "Locked fields cannot change in Settings"},
        {"unknown section", {{"runtime_only", true}, {"runtime_section", " misc "}}, "Unknown runtime section: misc"},
        {"bad cell", {{"runtime_only", true}, {"pnl_cell", "nope"}}, "pnl_cell must be a cell like D19, got 'nope'"},
        {"click point", {{"runtime_only", true}, {"send_input_x", 1.5}}, "send_input_x must be between 0 and 1"},
    };
    std::string before = read_file(data_dir() / "profile.json");
    for (const auto& row : rows) {
        auto res = post_json("/api/profile", row.body);
        EXPECT_EQ(res->status, 400) << row.what;
        EXPECT_EQ(body_of(res), (Json{{"detail", row.detail}})) << row.what;
    }
    EXPECT_EQ(read_file(data_dir() / "profile.json"), before);
    EXPECT_TRUE(audits("SETTINGS").empty());

    put_state("STOPPING", 77);
    EXPECT_EQ(body_of(post_json("/api/profile", {{"runtime_only", true}, {"profile_name", "x"}})),
              (Json{{"detail", "Stop watcher before changing profile"}}));
    put_state("STOPPED");
    app::clear_profile_signature();
    EXPECT_EQ(body_of(post_json("/api/profile", {{"runtime_only", true}})), (Json{{"detail", "Profile not applied"}}));
}

// A loop-mode watcher goes on watching after a send: while watcher control
// says the watcher its SENT status names is running, the profile stays.
TEST_F(ProfileApiTest, SaveIsRefusedWhileASentWatcherStillRuns) {
    store_applied(excel_profile());
    start_console();
    put_state("SENT", 77);
    control_.running = true;
    const Json body = {{"runtime_only", true}, {"threshold", 2.5}};
    EXPECT_EQ(body_of(post_json("/api/profile", body)), (Json{{"detail", "Stop watcher before changing profile"}}));
    EXPECT_TRUE(audits("SETTINGS").empty());
    control_.running = false;
    auto res = post_json("/api/profile", body);
    EXPECT_EQ(res->status, 200) << res->body;
}

TEST_F(ProfileApiTest, SaveStoresRuntimeAndClickPoint) {
    app::TraderProfile stored = excel_profile();
    stored.mode = 2;
    stored.profile_version = 4;
    store_applied(stored);
    start_console();
    Json body = stored.to_dict();  // repeats the policy part unchanged
    body["runtime_only"] = true;
    body["sent_after"] = " ONE-SHOT ";
    body["instrument"] = "30-1";
    body["send_chat_title"] = "Other window";
    body["send_input_x"] = "0.25";
    auto res = post_json("/api/profile", body);
    ASSERT_EQ(res->status, 200) << res->body;
    Json a = body_of(res);
    EXPECT_EQ(keys(a), (std::vector<std::string>{"ok", "profile", "mode"}));
    EXPECT_EQ(a["mode"], "runtime");
    EXPECT_EQ(a["profile"]["instrument"], "30-1");
    EXPECT_EQ(a["profile"]["send_chat_title"], "메모장");  // mode 2 sends to Notepad
    EXPECT_EQ(a["profile"]["profile_version"], 4);

    auto saved = app::load_profile();
    EXPECT_EQ(saved.instrument, "30-1");
    auto machine = app::load_or_create_machine();
    EXPECT_EQ(machine.send_input_x, 0.25);
    EXPECT_EQ(machine.send_input_y, 0.9);
    EXPECT_EQ(body_of(get("/api/status"))["authorized"], true);  // still applied

    auto settings = audits("SETTINGS");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0]["event_detail"], "Saved");
    EXPECT_EQ(settings[0]["name"], "desk-a");
    EXPECT_EQ(settings[0]["engine_version"], "0.7.0");

    // Only one section is taken with "runtime_section".
    auto read_only = post_json("/api/profile", {{"runtime_only", true}, {"runtime_section", "read"},
                                                {"instrument", "31-2"}, {"threshold", 5}});
    ASSERT_EQ(read_only->status, 200) << read_only->body;
    EXPECT_EQ(app::load_profile().instrument, "31-2");
    EXPECT_EQ(app::load_profile().threshold, 1000.0);
}

TEST_F(ProfileApiTest, SaveThatWouldVoidAnOlderSignatureIsRefused) {
    // A profile approved in the older layout (schema 2) still verifies, but
    // saving stamps the current layout, which its signature does not cover.
    app::TraderProfile old = excel_profile();
    old.profile_schema_version = 2;
    auto path = app::profile_path();
    write_file(path, dump_state(old.to_dict()));
    app::save_profile_signature(app::sign_profile_dict(old));
    start_console();
    ASSERT_EQ(body_of(get("/api/status"))["authorized"], true);
    std::string before = read_file(path);
    auto res = post_json("/api/profile", {{"runtime_only", true}, {"instrument", "30-1"}, {"send_input_x", 0.1}});
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(body_of(res)["detail"].get<std::string>().find("signature would no longer hold"), std::string::npos);
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(app::load_or_create_machine().send_input_x, 0.5);
    EXPECT_EQ(body_of(get("/api/status"))["authorized"], true);
}

TEST_F(ProfileApiTest, SubmitWithoutAdministrationServer) {
    start_console();
    auto res = post_json("/api/profile/submit", {{"profile_name", "desk-a"}, {"send_input_y", 0.3}});
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(body_of(res), (Json{{"detail", "QUORVALE_ADMIN_URL required"}}));
    EXPECT_EQ(app::load_or_create_machine().send_input_y, 0.3);  // saved before the refusal
    EXPECT_TRUE(audits("PROFILE").empty());
    EXPECT_EQ(body_of(post_json("/api/profile/submit", {{"profile_name", "  "}})),
              (Json{{"detail", "Profile_name is required"}}));
}

TEST_F(ProfileApiTest, SubmitAppliesTheServersSignedProfile) {
    use_admin_server();
    write_file(data_dir() / "profile.json", "{broken");  // an unreadable profile is no obstacle
    app::TraderProfile approved;
    approved.profile_name = "desk-a";
    approved.profile_version = 7;
    approved.mode = 1;
    approved.send_chat_title = "[채권] Harnvik";
    Json reply = {{"profile", approved.to_dict()},
                  {"signature", app::sign_profile_dict(approved)},
                  {"review", "auto"}};
    transport_->queue(200, reply.dump());
    start_console();
    auto res = post_json("/api/profile/submit",
                         {{"profile_name", " desk-a "}, {"mode", 1}, {"sent_after", "loop"}, {"profile_version", 9}});
    ASSERT_EQ(res->status, 200) << res->body;
    Json a = body_of(res);
    EXPECT_EQ(keys(a), (std::vector<std::string>{"ok", "profile", "signature", "review"}));
    EXPECT_EQ(a["profile"], reply["profile"]);

    auto sent = transport_->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/api/profile/submit");
    Json submitted = parse_json(sent[0].body)["profile"];
    EXPECT_EQ(submitted["profile_name"], "desk-a");
    EXPECT_EQ(submitted["profile_version"], 0);
    EXPECT_EQ(submitted["sent_after"], "one-shot");

    EXPECT_EQ(app::load_profile().profile_version, 7);
    EXPECT_EQ(body_of(get("/api/status"))["authorized"], true);
    auto profile_audits = audits("PROFILE");
    ASSERT_EQ(profile_audits.size(), 1u);
    EXPECT_EQ(profile_audits[0]["event_detail"], "Applied");
    EXPECT_EQ(profile_audits[0]["name"], "desk-a");
}

TEST_F(ProfileApiTest, SubmitRefusedByTheServerOrItsSignature) {
    use_admin_server();
    app::TraderProfile approved;
    approved.profile_name = "desk-a";
    Json forged = {{"profile", approved.to_dict()}, {"signature", std::string(86, 'A') + "=="}};
    transport_->queue(200, forged.dump());
    transport_->queue(503, "maintenance");
    start_console();
    auto bad_signature = post_json("/api/profile/submit", {{"profile_name", "desk-a"}});
    EXPECT_EQ(body_of(bad_signature), (Json{{"detail", "Profile signature invalid"}}));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "profile.json"));

    auto server_error = post_json("/api/profile/submit", {{"profile_name", "desk-a"}});
    EXPECT_EQ(body_of(server_error), (Json{{"detail", "Admin HTTP 503: maintenance"}}));

    auto records = audits("PROFILE");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["event_detail"], "Profile signature invalid");
    EXPECT_EQ(records[1]["event_detail"], "Admin HTTP 503: maintenance");
    EXPECT_FALSE(records[1].contains("engine_version"));
    EXPECT_EQ(records[1]["detail"]["profile_name"], "desk-a");
}

// The apply route withdraws the local approval on the same answers as the
// policy poller's pull, and on those alone.
TEST_F(ProfileApiTest, ApplyClearsTheSignatureOnlyWhenTheServerSaysNoSignedProfile) {
    use_admin_server();
    start_console();
    const auto& cases = missing_profile_cases();
    for (const MissingProfileCase& c : cases) {
        store_applied(excel_profile());
        app::set_admin_transport(std::make_shared<CaseTransport>(c));
        auto res = post("/api/profile/apply", "");
        const std::string detail = c.status != 0 ? "Admin HTTP " + std::to_string(c.status) + ": " + c.text
                                                 : "Admin request failed: " + c.text;
        EXPECT_EQ(body_of(res), (Json{{"detail", detail}}));
        EXPECT_EQ(app::load_profile_signature().has_value(), !c.revokes) << c.status << " " << c.text;
        EXPECT_EQ(body_of(get("/api/status"))["authorized"], !c.revokes) << c.status << " " << c.text;
    }
    app::set_admin_transport(transport_);

    auto records = audits("PROFILE");
    ASSERT_EQ(records.size(), cases.size());
    EXPECT_EQ(records.back()["detail"], Json::object());
    EXPECT_FALSE(records.back().contains("name"));
    EXPECT_TRUE(records.back().contains("device_id"));
}

TEST_F(ProfileApiTest, ApplyStoresTheApprovedProfile) {
    use_admin_server();
    app::TraderProfile approved = excel_profile();
    approved.profile_version = 3;
    transport_->queue(200, Json{{"profile", approved.to_dict()}, {"signature", app::sign_profile_dict(approved)}}.dump());
    transport_->queue(200, Json{{"signature", "x"}}.dump());
    start_console();
    auto res = post("/api/profile/apply", "");
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(keys(body_of(res)), (std::vector<std::string>{"ok", "profile"}));
    EXPECT_EQ(app::load_profile().profile_version, 3);
    EXPECT_TRUE(audits("PROFILE").empty());

    auto incomplete = post("/api/profile/apply", "");
    EXPECT_EQ(body_of(incomplete), (Json{{"detail", "'profile'"}}));
    EXPECT_EQ(audits("PROFILE").size(), 1u);

    env_.set("QUORVALE_ADMIN_URL", "");
    EXPECT_EQ(body_of(post("/api/profile/apply", "")), (Json{{"detail", "QUORVALE_ADMIN_URL required"}}));
}

// The audit trail is ordered JSON: the order of a record's keys, and of its
// detail's keys, is part of the record the administration server collects.
TEST_F(ProfileApiTest, ConsoleAuditRecordsKeepTheirKeyOrder) {
    use_admin_server();
    store_applied(excel_profile());
    app::TraderProfile approved = excel_profile();
    approved.profile_version = 3;
    transport_->queue(503, "maintenance");
    transport_->queue(200, Json{{"profile", approved.to_dict()}, {"signature", app::sign_profile_dict(approved)}}.dump());
    transport_->queue(500, "down");
    start_console();
    ASSERT_EQ(post_json("/api/profile", {{"runtime_only", true}})->status, 200);
    ASSERT_EQ(post_json("/api/test-read", Json::object())->status, 400);  // no messenger
    ASSERT_EQ(post_json("/api/profile/submit", {{"profile_name", "desk-a"}})->status, 400);
    ASSERT_EQ(post_json("/api/profile/submit", {{"profile_name", "desk-a"}})->status, 200);
    ASSERT_EQ(post("/api/profile/apply", "")->status, 400);
    stop_console();

    // Keys in order; a nested object's keys follow it as "outer.inner"
    // (a setup test's "result" is the route's own and is not opened).
    std::function<void(const Json&, const std::string&, std::vector<std::string>&)> walk =
        [&](const Json& object, const std::string& prefix, std::vector<std::string>& out) {
            for (auto it = object.begin(); it != object.end(); ++it) {
                out.push_back(prefix + it.key());
                if (it.value().is_object() && it.key() != "result") walk(it.value(), prefix + it.key() + ".", out);
            }
        };
    using Keys = std::vector<std::string>;
    const Keys base = {"event_id", "timestamp", "event", "event_detail", "detail"};
    const Keys settings_steps = {"1", "1.dezav_chat_title", "1.target", "1.looking_for", "1.quantity",
                                 "2", "2.excel_workbook", "2.excel_sheet", "2.yield_input_cell", "2.output_cell",
                                 "2.yield_prefix", "2.threshold_op", "2.threshold",
                                 "3", "3.send_chat_title", "3.position_check", "3.send_input_x", "3.send_input_y"};
    Keys settings_with_result = settings_steps;
    settings_with_result.push_back("result");
    const Keys profile_detail = {"profile_name", "mode", "sent_after"};
    struct Case {
        std::string event;
        std::string event_detail;
        Keys fields;  // after the five base keys
        Keys detail;
    };
    const Case cases[] = {
        {"SERVER", "Started", {"name", "device_id", "engine_version"}, {"host", "port", "engine_version"}},
        {"SETTINGS", "Saved", {"name", "device_id", "engine_version"}, settings_steps},
        {"SETTINGS", "1 Source preflight failed: ", {"name", "device_id", "engine_version"}, settings_with_result},
        {"PROFILE", "Admin HTTP 503: maintenance", {"name", "device_id"}, profile_detail},
        {"PROFILE", "Applied", {"name", "device_id", "engine_version"}, profile_detail},
        {"PROFILE", "Admin HTTP 500: down", {"device_id"}, {}},
        {"SERVER", "Stopped", {"name", "device_id", "engine_version"}, {"host", "port", "engine_version"}},
    };
    std::vector<Json> records;
    for (const Json& r : audits())
        if (r["event"] != "STATUS") records.push_back(r);
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Case& c = cases[i];
        const Json& r = records[i];
        SCOPED_TRACE(c.event + " " + c.event_detail);
        EXPECT_EQ(r["event"], c.event);
        EXPECT_EQ(r["event_detail"].get<std::string>().rfind(c.event_detail, 0), 0u) << r["event_detail"];
        Keys top;
        for (auto it = r.begin(); it != r.end(); ++it) top.push_back(it.key());
        Keys expected = base;
        expected.insert(expected.end(), c.fields.begin(), c.fields.end());
        EXPECT_EQ(top, expected);
        Keys detail;
        walk(r["detail"], "", detail);
        EXPECT_EQ(detail, c.detail);
    }
}

}  // namespace
}  // namespace qv::testing
