// The console served over HTTP: guard, route table, answers of every kind,
// the page, watcher control and quit, start-up and shutdown records.
#include "app/web/console_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/records/paths.h"
#include "app/web/guard.h"
#include "platform/sim/sim_session_end.h"

namespace qv::testing {
namespace {

// One request written by hand (the HTTP client always sends a Host header).
std::string raw_request(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "";
    }
    ::send(fd, request.data(), request.size(), 0);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

TEST_F(ConsoleTest, GuardRefusalsOverHttpCarryNoCacheControl) {
    start_console();
    struct Row {
        const char* what;
        std::string method;
        std::string path;
        httplib::Headers headers;
        int status;
        Json body;
    };
    const std::string own_origin = "http://localhost:" + std::to_string(port_);
    const std::vector<Row> rows = {
        {"ip host", "GET", "/api/status", {{"Host", "127.0.0.1"}}, 403, {{"error", "host not allowed"}}},
        {"foreign origin", "GET", "/api/status", {{"Origin", "http://localhost.attacker.example"}}, 403,
         {{"error", "origin not allowed"}}},
        {"no token", "POST", "/api/start", {}, 401, {{"error", "unauthorized"}}},
        {"wrong token", "POST", "/api/start", {{"X-DEzav-Token", "wrong"}}, 401, {{"error", "unauthorized"}}},
        {"wrong token, right cookie", "POST", "/api/start",
         {{"X-DEzav-Token", "wrong"}, {"Cookie", "dezav_token=" + token()}}, 401, {{"error", "unauthorized"}}},
    };
    for (const auto& row : rows) {
        auto res = row.method == "GET" ? get(row.path, row.headers)
                                       : client_->Post(row.path.c_str(), row.headers, "", "application/json");
        ASSERT_TRUE(res) << row.what;
        EXPECT_EQ(res->status, row.status) << row.what;
        EXPECT_EQ(body_of(res), row.body) << row.what;
        EXPECT_FALSE(res->has_header("Cache-Control")) << row.what;
    }
    EXPECT_EQ(control_.start_count(), 0);

    auto no_host = raw_request(port_, "GET /api/status HTTP/1.0\r\n\r\n");
    EXPECT_NE(no_host.find(" 403 "), std::string::npos) << no_host;
    EXPECT_NE(no_host.find("{\"error\":\"host not allowed\"}"), std::string::npos);

    // What passes: the token by header or by cookie, the signed session, the own origin.
    auto by_header = client_->Post("/api/start", {{"X-DEzav-Token", token()}, {"Origin", own_origin}}, "", "");
    EXPECT_EQ(by_header->status, 200);
    auto by_cookie =
        client_->Post("/api/start", {{"X-DEzav-Token", ""}, {"Cookie", "dezav_token=" + token()}}, "", "");
    EXPECT_EQ(by_cookie->status, 200);
    auto by_session = client_->Post(
        "/api/start", {{"Cookie", std::string("session=") + web::sign_session({{"ok", true}}, token())}}, "", "");
    EXPECT_EQ(by_session->status, 200);
    EXPECT_EQ(control_.start_count(), 3);
}

TEST_F(ConsoleTest, RouteTableAnswers) {
    start_console();
    auto missing = get("/nope");
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(body_of(missing), (Json{{"detail", "Not Found"}}));
    EXPECT_EQ(missing->get_header_value("Cache-Control"), "no-store");

    auto wrong_method = post("/api/status");
    EXPECT_EQ(wrong_method->status, 405);
    EXPECT_EQ(body_of(wrong_method), (Json{{"detail", "Method Not Allowed"}}));
    EXPECT_EQ(wrong_method->get_header_value("Cache-Control"), "no-store");

    // A POST outside /api/ is not asked for a token and meets the route table.
    auto post_page = client_->Post("/", "", "text/plain");
    EXPECT_EQ(post_page->status, 405);
    auto get_start = get("/api/start");
    EXPECT_EQ(get_start->status, 405);

    auto traversal = get("/static/../templates/index.html");
    EXPECT_EQ(traversal->status, 404);

    auto css = get("/static/console.css");
    EXPECT_EQ(css->status, 200);
    EXPECT_EQ(css->get_header_value("Cache-Control"), "no-store");

    // A body that is not JSON: plain 500, no Cache-Control, and the console goes on.
    auto broken = post("/api/profile", "{not json");
    EXPECT_EQ(broken->status, 500);
    EXPECT_EQ(broken->body, "Internal Server Error");
    EXPECT_FALSE(broken->has_header("Cache-Control"));
    EXPECT_EQ(get("/api/status")->status, 200);

    // Every body route refuses a JSON value that is not an object.
    for (const char* path : {"/api/profile", "/api/profile/submit", "/api/test-read", "/api/test-calc",
                             "/api/test-click"}) {
        auto res = post(path, "[1, 2]");
        EXPECT_EQ(res->status, 400) << path;
        EXPECT_EQ(body_of(res), (Json{{"detail", "Profile required"}})) << path;
        EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << path;
    }
}

TEST_F(ConsoleTest, PageEscapesWhatItShows) {
    app::TraderProfile p;
    p.profile_name = "</script><img src=x onerror=alert(1)>";
    store_applied(p);
    start_console();
    auto res = get("/?msg=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_NE(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
    const std::string& html = res->body;
    EXPECT_EQ(html.find("<script>alert(1)"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(html.find("<img src=x"), std::string::npos);
    // Exactly the two script elements of the page itself.
    std::size_t count = 0;
    for (std::size_t at = html.find("</script>"); at != std::string::npos; at = html.find("</script>", at + 1)) ++count;
    EXPECT_EQ(count, 2u);
    EXPECT_NE(html.find(token()), std::string::npos);
    EXPECT_NE(html.find("data-authorized=\"True\""), std::string::npos);
}

// The page's script learns whether an administration server is set: without
// one a dev console signs profiles itself and has no approved one to fetch.
TEST_F(ConsoleTest, PageKnowsWhetherAnAdministrationServerIsSet) {
    start_console();
    struct Row {
        const char* url;
        bool set;
    };
    for (const Row& row : {Row{nullptr, false}, Row{"  ", false}, Row{" https://admin.example/ ", true}}) {
        if (row.url) env_.set("QUORVALE_ADMIN_URL", row.url);
        auto res = get("/");
        ASSERT_EQ(res->status, 200);
        const std::string open = "<script id=\"console-data\" type=\"application/json\">";
        const std::size_t from = res->body.find(open);
        ASSERT_NE(from, std::string::npos);
        const std::size_t to = res->body.find("</script>", from);
        Json boot = parse_json(res->body.substr(from + open.size(), to - from - open.size()));
        EXPECT_EQ(boot["admin_url"], row.set) << (row.url ? row.url : "unset");
    }
}

TEST_F(ConsoleTest, UnreadableProfileStillServesThePage) {
    write_file(data_dir() / "profile.json", "{broken");
    start_console();  // the start-up record falls back to an empty name
    auto page = get("/");
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("profile.json cannot be read"), std::string::npos);
    EXPECT_EQ(get("/api/status")->status, 200);
    EXPECT_EQ(body_of(get("/api/profile/active"))["authorized"], false);
    EXPECT_EQ(read_file(data_dir() / "profile.json"), "{broken");
    auto started = audits("SERVER");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["name"], "");
}

TEST_F(ConsoleTest, StartStopAndTheirRefusals) {
    start_console();
    auto started = post("/api/start");
    EXPECT_EQ(started->status, 200);
    EXPECT_EQ(started->body, R"({"ok":true,"message":"started pid=4242"})");

    control_.start_result = {false, "Watcher already running pid=4242"};
    auto refused = post("/api/start");
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(body_of(refused), (Json{{"detail", "Watcher already running pid=4242"}}));

    auto stopped = post("/api/stop");
    EXPECT_EQ(stopped->body, R"({"ok":true,"message":"stopped"})");
    ASSERT_EQ(control_.stop_calls().size(), 1u);
    EXPECT_EQ(control_.stop_calls()[0].first, std::nullopt);  // the default soft wait
    EXPECT_TRUE(control_.stop_calls()[0].second);             // with its audit record

    control_.stop_result = {false, "Failed to terminate pid=7: denied"};
    EXPECT_EQ(body_of(post("/api/stop")), (Json{{"detail", "Failed to terminate pid=7: denied"}}));
}

// curl -X POST sends no Content-Length: a request without one has no body,
// and the routes that take none serve it at once.
TEST_F(ConsoleTest, PostWithoutContentLengthHasNoBody) {
    start_console();
    const std::string head = "HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\nX-DEzav-Token: " +
                             token() + "\r\nConnection: close\r\n\r\n";
    for (const char* path : {"/api/start", "/api/stop", "/api/profile/apply"}) {
        std::string answer = raw_request(port_, std::string("POST ") + path + " " + head);
        EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << path;
        std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
        if (std::string(path) == "/api/profile/apply") {
            EXPECT_NE(answer.find(" 400 "), std::string::npos) << answer;
            EXPECT_EQ(parse_json(body), (Json{{"detail", "QUORVALE_ADMIN_URL required"}}));
        } else {
            EXPECT_NE(answer.find(" 200 "), std::string::npos) << answer;
            EXPECT_EQ(parse_json(body)["ok"], true) << answer;
        }
    }
    EXPECT_EQ(control_.start_count(), 1);
    EXPECT_EQ(control_.stop_calls().size(), 1u);
}

TEST_F(ConsoleTest, StartUpPrintsTheAddressAndRecordsTheRun) {
    app::TraderProfile p;
    p.profile_name = "desk-a";
    app::save_profile_raw(p);
    std::filesystem::create_directories(data_dir());
    write_file(data_dir() / "profile.draft.json", "{}");
    start_console();
    std::string printed = out_.str();
    EXPECT_EQ(printed, "Quorvale local UI http://localhost:" + std::to_string(port_) +
                           "/\nlocal token (header X-DEzav-Token): " + token() + "\n");
    EXPECT_EQ(token().size(), 32u);
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "profile.draft.json"));

    auto server = audits("SERVER");
    ASSERT_EQ(server.size(), 1u);
    EXPECT_EQ(server[0]["event_detail"], "Started");
    EXPECT_EQ(server[0]["detail"], (Json{{"host", "localhost"}, {"port", port_}, {"engine_version", "0.7.0"}}));
    Json fields = Json::object();
    for (const char* key : {"name", "device_id", "engine_version"}) fields[key] = server[0][key];
    EXPECT_EQ(fields["name"], "desk-a");
    EXPECT_FALSE(fields["device_id"].get<std::string>().empty());

    stop_console();
    EXPECT_EQ(run_code_, 0);
    server = audits("SERVER");
    ASSERT_EQ(server.size(), 2u);
    EXPECT_EQ(server[1]["event_detail"], "Stopped");
    EXPECT_EQ(flushes_.load(), 1);
    ASSERT_EQ(control_.stop_calls().size(), 1u);
    EXPECT_EQ(control_.stop_calls()[0], (std::pair<std::optional<double>, bool>{0.5, false}));
    EXPECT_EQ(exit_codes_, std::vector<int>{0});  // the forced exit fired
}

TEST_F(ConsoleTest, QuitAnswersThenShutsDownOnce) {
    // The quit's exit, told as an event.
    auto exited = std::make_shared<std::promise<void>>();
    auto o = options();
    o.exit_process = [this, exited](int code) {
        std::lock_guard<std::mutex> lock(exit_mutex_);
        exit_codes_.push_back(code);
        if (exit_codes_.size() == 1) exited->set_value();
    };
    start_console(std::move(o));
    auto res = post("/api/quit");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, R"({"ok":true,"message":"Quitting"})");
    ASSERT_EQ(exited->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    {
        std::lock_guard<std::mutex> lock(exit_mutex_);
        EXPECT_EQ(exit_codes_, std::vector<int>{0});
    }
    EXPECT_EQ(audits("SERVER").size(), 2u);
    // The server going down afterwards writes no second "Stopped" record but
    // still asks the watcher to stop.
    stop_console();
    EXPECT_EQ(audits("SERVER").size(), 2u);
    EXPECT_EQ(flushes_.load(), 1);
    EXPECT_EQ(control_.stop_calls().size(), 2u);
}

// A stop that comes while the console is still starting (Ctrl+C, SIGTERM or
// the window closed during its start-up work) ends the run: the console does
// not go on to serve (at most its listening ends at once), and its shutdown
// work is done as on every other road.
TEST_F(ConsoleTest, AStopDuringStartUpEndsTheRunWithoutServing) {
    web::ConsoleServices s = services();
    s.start_uploader = [this] { app_->stop(); };  // the event's stop, in the middle of the start-up hook
    app_ = std::make_unique<web::ConsoleApp>(std::move(s), options());
    auto run = std::async(std::launch::async, [this] { return app_->run(); });

    const bool ended = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) app_->stop();  // the stop was lost: end the run for the test's sake
    EXPECT_TRUE(ended) << "the stop during start-up was lost: the console went on to serve";
    EXPECT_EQ(run.get(), 0);
    auto server = audits("SERVER");
    ASSERT_EQ(server.size(), 2u);
    EXPECT_EQ(server[0]["event_detail"], "Started");
    EXPECT_EQ(server[1]["event_detail"], "Stopped");
    EXPECT_EQ(control_.stop_calls(), (std::vector<std::pair<std::optional<double>, bool>>{{0.5, false}}));
    EXPECT_EQ(exit_codes_, std::vector<int>{0});
}

// Log-off and shut-down: the system ends the process as soon as the
// session-end handler returns, so the handler returns only after the run's
// shutdown work (the "Stopped" record, the final upload, the watcher's soft
// stop). The run ends its watch when it ends.
TEST_F(ConsoleTest, TheSessionsEndWaitsForTheShutdownWork) {
    platform::sim::SimSessionEnd session;
    auto o = options();
    o.watch_session_end = session.watcher();
    start_console(std::move(o));
    ASSERT_TRUE(session.watching());

    ASSERT_TRUE(session.end_session());
    auto server = audits("SERVER");
    ASSERT_EQ(server.size(), 2u);
    EXPECT_EQ(server[1]["event_detail"], "Stopped");
    EXPECT_EQ(flushes_.load(), 1);
    EXPECT_EQ(control_.stop_calls(), (std::vector<std::pair<std::optional<double>, bool>>{{0.5, false}}));

    thread_.join();
    EXPECT_EQ(run_code_, 0);
    EXPECT_FALSE(session.watching());
    EXPECT_EQ(session.watches(), 1);
}

// A watch that cannot start leaves the console serving, and says so.
TEST_F(ConsoleTest, AFailedSessionWatchIsReportedAndTheConsoleServes) {
    auto o = options();
    o.watch_session_end = [](platform::SessionEndHandler) -> std::unique_ptr<platform::SessionEndWatch> {
        throw platform::PlatformError("CreateWindowExW failed");
    };
    start_console(std::move(o));
    EXPECT_EQ(get("/api/status", auth())->status, 200);
    EXPECT_NE(err_.str().find("log-off and shut-down are not watched: CreateWindowExW failed"), std::string::npos)
        << err_.str();
}

TEST_F(ConsoleTest, TokenFileIsPrivateAndKept) {
    start_console();
    auto path = data_dir() / "web_token.txt";
    EXPECT_EQ(read_file(path), token());
    auto perms = std::filesystem::status(path).permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    std::string first = token();
    stop_console();
    EXPECT_EQ(out_.str().find("web_token"), std::string::npos);
    EXPECT_EQ(err_.str().find(first), std::string::npos);
    write_file(path, "  " + first + "\n");
    start_console();
    EXPECT_EQ(token(), first);
}

TEST_F(ConsoleTest, PortInUseLeavesTheRunningConsoleAlone) {
    start_console();
    web::ConsoleOptions second = options();
    second.port = port_;
    std::ostringstream err;
    second.err = &err;
    web::ConsoleApp other(services(), second);
    EXPECT_EQ(other.run(), 1);
    EXPECT_NE(err.str().find("port " + std::to_string(port_) + " is in use"), std::string::npos);
    EXPECT_EQ(audits("SERVER").size(), 1u);  // only the first console's "Started"
    EXPECT_TRUE(control_.stop_calls().empty());
    EXPECT_TRUE(exit_codes_.empty());
    EXPECT_EQ(get("/api/status")->status, 200);
}

}  // namespace
}  // namespace qv::testing
