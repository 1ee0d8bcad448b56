// The console's first start on a fresh data folder with an administration
// server set: the start-up, the policy poller and the audit uploader all ask
// for the machine record and the device identity at the same moment. None of
// them may fail on a file, and all of them must name one device.

#include <chrono>
#include <future>
#include <memory>
#include <filesystem>
#include <string>
#include <thread>

#include "app/admin/policy_poller.h"
#include "app/admin/support/fake_admin_server.h"
#include "app/records/paths.h"
#include "app/web/console_fixture.h"
#include "app/web/uploader.h"
#include "base/files.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

class ConsoleFirstStartTest : public ConsoleTest {
protected:
    // Starts a console as the program does, with its poller and uploader
    // threads, and waits for the uploader's first pass to be recorded.
    // Returns that record.
    Json first_start() {
        app::UploaderOptions uploader_options;
        uploader_options.env = &env_;
        uploader_ = std::make_unique<app::AuditUploader>(uploader_options);
        web::ConsoleServices s = services();
        s.start_policy_poller = [] { app::start_policy_poller(); };
        s.start_uploader = [this] { uploader_->start(); };
        s.stop_background = [this] {
            uploader_->stop();
            app::stop_policy_poller();
        };
        auto ready = std::make_shared<std::promise<int>>();
        web::ConsoleOptions o = options();
        o.on_ready = [ready](int port) { ready->set_value(port); };
        app_ = std::make_unique<web::ConsoleApp>(std::move(s), std::move(o));
        thread_ = std::thread([this] { run_code_ = app_->run(); });
        auto future = ready->get_future();
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return Json("console not ready");
        const fs::path status = app::audit_upload_status_path();
        for (int i = 0; i < 3000 && !fs::exists(status); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!fs::exists(status)) return Json("no upload pass recorded");
        return parse_json(read_text(status));
    }

    void stop_all() {
        stop_console();
        if (uploader_) uploader_->stop();
        app::stop_policy_poller();
        uploader_.reset();
    }

    void TearDown() override {
        stop_all();
        ConsoleTest::TearDown();
    }

    std::unique_ptr<app::AuditUploader> uploader_;
};

TEST_F(ConsoleFirstStartTest, FirstPassHasNoFileErrorAndOneDeviceId) {
    FakeAdminServer server;
    env_.set("QUORVALE_ADMIN_URL", server.base_url());
    for (int round = 0; round < 5; ++round) {
        std::error_code ec;
        fs::remove_all(app::data_dir(), ec);
        fs::create_directories(app::data_dir());
        // A record from before the start, so that the uploader's first pass
        // has rows to send and asks for the identity at once.
        app::AuditAppend earlier;
        earlier.event_detail = "earlier";
        app::append_audit("STATUS", earlier);

        const Json pass = first_start();
        stop_all();
        ASSERT_TRUE(pass.is_object()) << pass;
        const std::string error = pass.value("error", "");
        EXPECT_EQ(error.find("Errno"), std::string::npos) << "round " << round << ": " << error;

        const Json device = parse_json(read_text(app::device_path()));
        const std::string id = device["device_id"].get<std::string>();
        EXPECT_EQ(parse_json(read_text(app::machine_path()))["machine_id"], id) << "round " << round;
        const auto started = audits("SERVER");
        ASSERT_FALSE(started.empty());
        EXPECT_EQ(started.front()["device_id"], id) << "round " << round;
    }
}

}  // namespace
}  // namespace qv::testing
