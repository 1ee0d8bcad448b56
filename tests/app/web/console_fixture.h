#pragma once
// A console served in-process on a free port over a private data folder, a
// simulated desktop and a scripted watcher control, with helpers to talk to
// it over real HTTP.

#include <atomic>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/admin/profile_signature.h"
#include "app/admin/support/admin_fixture.h"
#include "app/records/audit.h"
#include "app/records/machine.h"
#include "app/records/profile_store.h"
#include "app/records/runtime_status.h"
#include "app/web/app.h"
#include "base/json.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_excel.h"
#include "platform/sim/sim_input.h"

namespace qv::testing {

// The watcher control as the console sees it: canned results, every call recorded.
struct FakeControl {
    std::mutex mutex;
    web::ControlResult start_result{true, "started pid=4242"};
    web::ControlResult stop_result{true, "stopped"};
    Json workbooks = Json::array();
    int starts = 0;
    std::vector<std::pair<std::optional<double>, bool>> stops;
    std::atomic<bool> running{false};  // the answer whether a watcher runs

    int start_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return starts;
    }
    std::vector<std::pair<std::optional<double>, bool>> stop_calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return stops;
    }
};

class ConsoleTest : public AdminTest {
protected:
    void SetUp() override {
        AdminTest::SetUp();
        use_fixed_keys();
        const char* src = std::getenv("QV_SOURCE_DIR");
        ASSERT_NE(src, nullptr) << "QV_SOURCE_DIR is not set";
        source_dir_ = src;
        program_ = tmp("program");
        std::filesystem::create_directories(program_ / "app" / "web");
        std::filesystem::create_directories(program_ / "shared");
        std::filesystem::create_directory_symlink(source_dir_ / "src/app/web/templates", program_ / "app/web/templates");
        std::filesystem::create_directory_symlink(source_dir_ / "src/app/web/static", program_ / "app/web/static");
    }

    void TearDown() override {
        stop_console();
        AdminTest::TearDown();
    }

    web::ConsoleServices services() {
        web::ConsoleServices s{desktop_, desk_clock_};
        s.start_watcher = [this] {
            std::lock_guard<std::mutex> lock(control_.mutex);
            ++control_.starts;
            return control_.start_result;
        };
        s.stop_watcher = [this](std::optional<double> wait, bool audit) {
            std::lock_guard<std::mutex> lock(control_.mutex);
            control_.stops.emplace_back(wait, audit);
            return control_.stop_result;
        };
        s.list_open_workbooks = [this] { return control_.workbooks; };
        s.watcher_running = [this](const app::RuntimeStatus&) { return control_.running.load(); };
        s.flush_audit = [this](std::optional<double>) { ++flushes_; };
        return s;
    }

    web::ConsoleOptions options() {
        web::ConsoleOptions o;
        o.port = 0;
        o.program_root = program_;
        o.handle_signals = false;
        o.exit_process = [this](int code) {
            std::lock_guard<std::mutex> lock(exit_mutex_);
            exit_codes_.push_back(code);
        };
        o.forced_exit_delay_seconds = 0.05;
        o.quit_delay_seconds = 0.05;
        o.out = &out_;
        o.err = &err_;
        return o;
    }

    // Starts the console and waits until it serves.
    void start_console(web::ConsoleOptions o) { start_console(services(), std::move(o)); }
    // The same with services of the test's own.
    void start_console(web::ConsoleServices s, web::ConsoleOptions o) {
        auto ready = std::make_shared<std::promise<int>>();
        o.on_ready = [ready](int port) { ready->set_value(port); };
        app_ = std::make_unique<web::ConsoleApp>(std::move(s), std::move(o));
        thread_ = std::thread([this] { run_code_ = app_->run(); });
        auto future = ready->get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << err_.str();
        port_ = future.get();
        client_ = std::make_unique<httplib::Client>("localhost", port_);
        client_->set_read_timeout(60, 0);
    }
    void start_console() { start_console(options()); }

    void stop_console() {
        if (app_) app_->stop();
        if (thread_.joinable()) thread_.join();
        app_.reset();
    }

    std::string token() const { return app_->token(); }
    httplib::Headers auth() const { return {{"X-DEzav-Token", token()}}; }

    httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) {
        return client_->Get(path.c_str(), headers);
    }
    httplib::Result post(const std::string& path, const std::string& body = "{}",
                         std::optional<httplib::Headers> headers = std::nullopt) {
        return client_->Post(path.c_str(), headers ? *headers : auth(), body, "application/json");
    }
    httplib::Result post_json(const std::string& path, const Json& body) { return post(path, body.dump()); }

    static Json body_of(const httplib::Result& res) { return parse_json(res->body); }

    // The audit records of one category, in order.
    static std::vector<Json> audits(const std::string& category = "") {
        std::vector<Json> out;
        for (const auto& r : app::read_audit().records)
            if (category.empty() || r["event"] == category) out.push_back(r);
        return out;
    }

    // A profile stored with the administrator's signature.
    static app::TraderProfile store_applied(app::TraderProfile profile) {
        app::save_profile_raw(profile);
        app::save_profile_signature(app::sign_profile_dict(profile));
        return profile;
    }
    static app::TraderProfile excel_profile() {
        app::TraderProfile p;
        p.profile_name = "desk-a";
        p.decision = "excel";
        p.excel_workbook = "C:\\Books\\a.xlsx";
        p.excel_sheet = "Sheet1";
        p.yield_input_cell = "A1";
        p.pnl_cell = "B1";
        p.threshold = 1000.0;
        p.threshold_op = "<=";
        return p;
    }
    static void put_state(const std::string& state, Json pid = nullptr) {
        app::RuntimeStatus s;
        s.state = state;
        s.watcher_pid = pid;
        app::write_runtime_status(s);
    }

    std::filesystem::path source_dir_;
    std::filesystem::path program_;
    VirtualClock desk_clock_;
    platform::sim::SimDesktop desk_;
    platform::sim::SimInput input_{desk_, desk_clock_};
    platform::sim::SimExcel excel_{desk_clock_, &desk_.apartments()};
    platform::Desktop desktop_{platform::Platform{desk_, desk_, desk_, desk_, desk_clock_, env_}, input_, &excel_};
    FakeControl control_;
    std::atomic<int> flushes_{0};
    std::mutex exit_mutex_;
    std::vector<int> exit_codes_;
    std::ostringstream out_;
    std::ostringstream err_;
    std::unique_ptr<web::ConsoleApp> app_;
    std::thread thread_;
    int run_code_ = -1;
    int port_ = 0;
    std::unique_ptr<httplib::Client> client_;
};

}  // namespace qv::testing
