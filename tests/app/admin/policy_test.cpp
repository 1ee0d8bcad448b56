// Policy sync, the signed-profile pull and the policy poller against the
// fake administration server.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "app/admin/client.h"
#include "app/records/audit.h"
#include "app/records/paths.h"
#include "base/files.h"
#include "app/admin/device.h"
#include "app/admin/policy_poller.h"
#include "app/admin/policy_sync.h"
#include "app/records/profile.h"
#include "app/admin/profile_signature.h"
#include "app/records/profile_store.h"
#include "app/records/runtime_status.h"
#include "app/admin/support/admin_fixture.h"
#include "app/admin/support/fake_admin_server.h"
#include "app/admin/support/missing_profile_cases.h"
#include "base/json.h"

namespace qv::app {
namespace {

using qv::testing::AdminServerTest;
using qv::testing::Endpoint;
using qv::testing::FakeAdminServer;
using qv::testing::FakeAnswer;

class PolicyTest : public AdminServerTest {
protected:
    void SetUp() override {
        AdminServerTest::SetUp();
        use_fixed_keys();
        env_.set("QUORVALE_ADMIN_URL", " " + server_->base_url() + "/ ");
        PollerHooks hooks;
        hooks.stop_watcher = [this] { ++stops_; };
        hooks.clock = &clock_;
        set_poller_hooks(hooks);
    }
    void TearDown() override {
        stop_policy_poller();
        set_poller_hooks({});
        AdminServerTest::TearDown();
    }

    void set_state(const std::string& state) {
        RuntimeStatus status;
        status.state = state;
        write_runtime_status(status);
    }
    TraderProfile profile_version(int version) {
        TraderProfile p;
        p.profile_version = version;
        return p;
    }
    // Stores a profile and its signature as an earlier pull would have.
    std::string store_signed(TraderProfile p) {
        std::string sig = sign_profile_dict(p);
        apply_signed_profile(p, sig, profile_signature_ops());
        return sig;
    }
    void serve_current(const TraderProfile& p, const std::string& sig) {
        Json body = {{"profile", p.to_dict()}, {"signature", sig}};
        server_->set_answer(Endpoint::Current, FakeAnswer{200, body.dump()});
    }
    std::string profile_bytes() { return read_file(data_dir() / "profile.json"); }
    Json pull_once() {
        try_pull_approved_profile();
        return get_last_profile_sync();
    }

    int stops_ = 0;
};

// ---- Policy sync and state.

TEST_F(PolicyTest, EnabledFlagFromPolicy) {
    struct Case {
        const char* policy;
        bool disabled_before;
        std::optional<bool> result;
        bool disabled_after;
    };
    for (const Case& c : {Case{R"({"enabled": false})", false, false, true},
                          Case{R"({"enabled": false})", true, false, true},
                          Case{R"({"enabled": true})", true, true, false},
                          Case{R"({"enabled": true})", false, true, false},
                          Case{R"({"enabled": true, "disabled": true})", false, false, true},
                          Case{R"({"disabled": true})", false, false, true},
                          Case{R"({})", true, std::nullopt, true},
                          Case{R"({"enabled": null})", false, std::nullopt, false},
                          Case{R"({"enabled": 0})", false, std::nullopt, false},
                          Case{R"({"enabled": "false"})", false, std::nullopt, false},
                          Case{R"({"enabled": true, "disabled": "yes"})", true, true, false},
                          Case{R"({"disabled": 1})", false, std::nullopt, false}}) {
        DeviceRecord device = load_identity().second;
        device.disabled = c.disabled_before;
        save_device(device);
        std::string before = read_file(data_dir() / "device.json");
        auto [record, enabled] = apply_enabled_from_policy(device, parse_json(c.policy));
        EXPECT_EQ(enabled, c.result) << c.policy;
        EXPECT_EQ(record.disabled, c.disabled_after) << c.policy;
        EXPECT_EQ(load_identity().second.disabled, c.disabled_after) << c.policy;
        if (c.disabled_before == c.disabled_after) {
            EXPECT_EQ(read_file(data_dir() / "device.json"), before) << c.policy;
        }
    }
}

TEST_F(PolicyTest, RecommendedEngineVersionIsKeptUntilReplaced) {
    EXPECT_EQ(get_recommended_engine_version(), "");
    EXPECT_EQ(get_last_profile_sync(), Json::object());
    note_recommended_engine(Json{{"recommended_engine_version", "0.8.0"}});
    for (const char* keep : {R"({})", R"({"recommended_engine_version": null})", R"({"recommended_engine_version": ""})"})
        note_recommended_engine(parse_json(keep));
    EXPECT_EQ(get_recommended_engine_version(), "0.8.0");
    note_recommended_engine(Json{{"recommended_engine_version", 1.5}});
    EXPECT_EQ(get_recommended_engine_version(), "1.5");
}

TEST_F(PolicyTest, EnabledSync) {
    server_->set_answer(Endpoint::Policy,
                        FakeAnswer{200, R"({"enabled": false, "recommended_engine_version": "0.9.1"})"});
    EXPECT_EQ(sync_device_enabled_from_admin(), false);
    EXPECT_TRUE(load_identity().second.disabled);
    EXPECT_EQ(get_recommended_engine_version(), "0.9.1");
    ASSERT_EQ(server_->requests(Endpoint::Policy).size(), 1u);
    EXPECT_TRUE(server_->requests(Endpoint::Policy)[0].auth_ok);

    // A failed request changes nothing and is logged.
    server_->set_answer(Endpoint::Policy, FakeAnswer{500, "down", 0.0, false});
    EXPECT_EQ(sync_device_enabled_from_admin(), std::nullopt);
    EXPECT_TRUE(logged("policy enabled sync failed: Admin HTTP 500: down"));
    EXPECT_TRUE(load_identity().second.disabled);

    env_.set("QUORVALE_ADMIN_URL", "http://127.0.0.1:1");
    EXPECT_EQ(sync_device_enabled_from_admin(), std::nullopt);
    EXPECT_TRUE(logged("policy enabled sync failed: Pilot mode requires HTTPS QUORVALE_ADMIN_URL"));

    env_.set("QUORVALE_ADMIN_URL", "   ");
    std::size_t lines = log_lines().size();
    EXPECT_EQ(sync_device_enabled_from_admin(), std::nullopt);
    EXPECT_EQ(log_lines().size(), lines);
    EXPECT_EQ(server_->requests().size(), 2u);
}

// ---- Signed-profile pull.

TEST_F(PolicyTest, PullUpToDateChangesNothing) {
    std::string sig = store_signed(profile_version(7));
    serve_current(profile_version(7), sig);
    std::string before = profile_bytes();
    EXPECT_EQ(pull_once(), parse_json(R"({"ok": true, "pending": false, "profile_version": 7,
                                          "message": "signed profile up to date"})"));
    EXPECT_EQ(profile_bytes(), before);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(PolicyTest, PullAppliesADifferentSignatureEvenForALowerVersion) {
    store_signed(profile_version(7));
    TraderProfile pulled = profile_version(3);
    std::string sig = sign_profile_dict(pulled);
    serve_current(pulled, sig);
    set_state("SENT");
    EXPECT_EQ(pull_once(), parse_json(R"({"ok": true, "pending": false, "applied": true, "profile_version": 3,
                                          "message": "auto-applied signed profile"})"));
    EXPECT_EQ(load_profile().profile_version, 3);
    EXPECT_EQ(load_profile_signature(), sig);
    EXPECT_TRUE(logged("auto-applied signed profile version=3"));
    // The next pull finds it up to date.
    EXPECT_EQ(pull_once()["message"], "signed profile up to date");
}

TEST_F(PolicyTest, PullRefusesWhatDoesNotVerify) {
    std::string sig = store_signed(profile_version(7));
    std::string before = profile_bytes();
    // A signature over another profile.
    serve_current(profile_version(8), sign_profile_dict(profile_version(10)));
    EXPECT_EQ(pull_once(), parse_json(R"({"ok": false, "pending": false, "message": "Profile signature invalid"})"));
    EXPECT_TRUE(logged("profile pull skipped: Profile signature invalid"));
    // Signed over schema version 2: refused up front, every cycle, nothing stored.
    TraderProfile old_schema = profile_version(9);
    old_schema.profile_schema_version = 2;
    serve_current(old_schema, sign_profile_dict(old_schema));
    for (int cycle = 0; cycle < 2; ++cycle)
        EXPECT_EQ(pull_once()["message"], "Profile signature invalid");
    EXPECT_EQ(profile_bytes(), before);
    EXPECT_EQ(load_profile_signature(), sig);
    EXPECT_FALSE(logged("auto-applied signed profile version=9"));
    // An answer that is not an object.
    server_->set_answer(Endpoint::Current, FakeAnswer{200, "[1]"});
    Json result = pull_once();
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(profile_bytes(), before);
}

// The server's own answer that it holds no signed profile withdraws the
// local approval; a transport failure or another error answer never does,
// whatever its text mentions.
TEST_F(PolicyTest, PullRevokesOnlyWhenTheServerSaysNoSignedProfile) {
    for (const qv::testing::MissingProfileCase& c : qv::testing::missing_profile_cases()) {
        const std::string sig = store_signed(profile_version(7));
        set_admin_transport(std::make_shared<qv::testing::CaseTransport>(c));
        const Json result = pull_once();
        if (c.revokes) {
            EXPECT_EQ(result, parse_json(R"({"ok": false, "pending": false, "revoked": true,
                                              "message": "signed profile revoked"})"))
                << c.status << " " << c.text;
            EXPECT_EQ(load_profile_signature(), std::nullopt) << c.status << " " << c.text;
        } else {
            EXPECT_EQ(result["ok"], false) << c.text;
            EXPECT_EQ(result["pending"], false) << c.text;
            EXPECT_FALSE(result.contains("revoked")) << c.text;
            EXPECT_EQ(load_profile_signature(), sig) << c.status << " " << c.text;
        }
    }
    set_admin_transport(nullptr);
    store_signed(profile_version(7));
    // A connection cut mid-answer is a transport failure too.
    server_->queue_answer(Endpoint::Current, FakeAnswer{200, "{}", 0.0, true});
    EXPECT_EQ(pull_once()["message"].get<std::string>().rfind("Admin request failed: ", 0), 0u);
    EXPECT_TRUE(load_profile_signature().has_value());

    server_->set_answer(Endpoint::Current, FakeAnswer{404, "signed profile required"});
    EXPECT_EQ(pull_once(), parse_json(R"({"ok": false, "pending": false, "revoked": true,
                                          "message": "signed profile revoked"})"));
    EXPECT_EQ(load_profile_signature(), std::nullopt);
    EXPECT_TRUE(logged("cleared local auth after Admin signed profile missing"));
    EXPECT_EQ(pull_once(), parse_json(R"({"ok": true, "pending": true, "message": "signed profile not found"})"));
}

TEST_F(PolicyTest, PullRunsOnlyWhileIdleWithAServer) {
    for (const char* state : {"WATCHING", "STOPPING", "IDLE", "QUOTE_FOUND"}) {
        set_state(state);
        EXPECT_EQ(pull_once(), Json::object()) << state;
    }
    set_state("STOPPED");
    env_.unset("QUORVALE_ADMIN_URL");
    EXPECT_EQ(pull_once(), Json::object());
    EXPECT_TRUE(server_->requests().empty());
}

// A start that comes while the pull's request runs holds watcher control's
// lock through its preflight and its launch. The pull waits for that lock
// before it replaces the profile, then finds the watcher running and leaves
// the profile the watcher was started on.
TEST_F(PolicyTest, PullDoesNotReplaceTheProfileOfAStartThatCameMeanwhile) {
    const std::string local_sig = store_signed(profile_version(4));
    const TraderProfile approved = profile_version(5);
    set_state("STOPPED");

    std::shared_mutex control;  // watcher control's lock
    std::atomic<bool> running{false};
    std::promise<void> start_holds_lock, pull_asks_for_lock;
    std::string preflighted;
    std::thread start;

    // The start begins while the pull waits for the server's answer.
    class StartDuringRequest : public HttpTransport {
    public:
        explicit StartDuringRequest(std::function<HttpResponse()> send) : send_(std::move(send)) {}
        HttpResponse send(const HttpRequest&) override { return send_(); }

    private:
        std::function<HttpResponse()> send_;
    };
    set_admin_transport(std::make_shared<StartDuringRequest>([&] {
        start = std::thread([&] {
            std::unique_lock<std::shared_mutex> only_start(control);
            preflighted = profile_bytes();
            start_holds_lock.set_value();
            // The launch waits until the pull asks for the lock (bounded: a
            // pull that never asks goes on at once).
            pull_asks_for_lock.get_future().wait_for(std::chrono::seconds(20));
            running = true;
            set_state("STARTING");
        });
        start_holds_lock.get_future().wait();
        return HttpResponse{200, Json{{"profile", approved.to_dict()}, {"signature", sign_profile_dict(approved)}}.dump()};
    }));
    PollerHooks hooks;
    hooks.clock = &clock_;
    hooks.stop_watcher = [this] { ++stops_; };
    hooks.watcher_running = [&](const RuntimeStatus&) { return running.load(); };
    bool asked = false;
    hooks.hold_control = [&](const std::function<void()>& action) {
        if (!asked) pull_asks_for_lock.set_value();
        asked = true;
        std::unique_lock<std::shared_mutex> no_start(control);
        action();
    };
    set_poller_hooks(hooks);

    const Json result = pull_once();
    start.join();
    set_admin_transport(nullptr);
    EXPECT_TRUE(asked);
    EXPECT_EQ(profile_bytes(), preflighted);
    EXPECT_EQ(load_profile().profile_version, 4);
    EXPECT_EQ(load_profile_signature(), local_sig);
    EXPECT_FALSE(result.contains("applied")) << result.dump();
    EXPECT_FALSE(logged("auto-applied signed profile version=5"));
}

// ---- Stop decision.

TEST_F(PolicyTest, CheckWithoutServer) {
    env_.unset("QUORVALE_ADMIN_URL");
    EXPECT_EQ(check_policy_or_stop(), "Profile not found: " + path_text(data_dir() / "profile.json"));
    TraderProfile p;
    save_profile_raw(p);
    EXPECT_EQ(check_policy_or_stop(), "Profile signature required");
    save_profile_signature(sign_profile_dict(load_profile()));
    EXPECT_EQ(check_policy_or_stop(), std::nullopt);
    DeviceRecord device = load_identity().second;
    device.disabled = true;
    save_device(device);
    EXPECT_EQ(check_policy_or_stop(), "Remotely disabled");
}

TEST_F(PolicyTest, CheckWithServer) {
    store_signed(profile_version(4));
    EXPECT_EQ(check_policy_or_stop(), std::nullopt);
    // An unreachable or broken server is no reason by itself.
    for (FakeAnswer answer : {FakeAnswer{503, "maintenance"}, FakeAnswer{200, R"({"enabled": false})", 0.0, true},
                              FakeAnswer{200, "{\"enabled\": \"\xff\"}"}}) {
        server_->queue_answer(Endpoint::Policy, answer);
        EXPECT_EQ(check_policy_or_stop(), std::nullopt);
    }
    EXPECT_TRUE(logged("policy fetch failed (using cache): Admin HTTP 503: maintenance"));
    // The policy disables the device: saved, and the reason.
    server_->set_answer(Endpoint::Policy, FakeAnswer{200, R"({"enabled": false})"});
    EXPECT_EQ(check_policy_or_stop(), "Remotely disabled");
    EXPECT_TRUE(load_identity().second.disabled);
    // With the server down the saved flag still decides.
    server_->set_answer(Endpoint::Policy, FakeAnswer{500, "down"});
    EXPECT_EQ(check_policy_or_stop(), "Remotely disabled");
}

// ---- One cycle.

TEST_F(PolicyTest, CycleStopsARunningWatcherWithAnAuditRecord) {
    save_profile_raw(*std::make_unique<TraderProfile>());
    set_state("WATCHING");
    poll_cycle();
    EXPECT_EQ(stops_, 1);
    EXPECT_TRUE(logged("policy poll revoke: Profile signature required"));
    auto records = read_audit().records;
    ASSERT_EQ(records.size(), 1u);
    const Json& r = records[0];
    std::string action = "(" + format_local_time(clock_.wall(), "%H:%M:%S") + ") Profile signature required";
    EXPECT_EQ(r["event"], "STATUS");
    EXPECT_EQ(r["event_detail"], action);
    EXPECT_EQ(r["source"], "policy_poll");
    EXPECT_EQ(r["detail"], parse_json(R"({"state": "WATCHING", "target": "", "quantity": null, "looking_for": "",
                                          "threshold": null, "last_quote": "", "last_output": null,
                                          "last_action": ")" + action + "\"}"));
    // No pull while the watcher runs; the enabled sync and the check each asked for the policy.
    EXPECT_TRUE(server_->requests(Endpoint::Current).empty());
    EXPECT_EQ(server_->requests(Endpoint::Policy).size(), 2u);
}

TEST_F(PolicyTest, CycleStopsEvenWhenTheAuditRecordFails) {
    save_profile_raw(*std::make_unique<TraderProfile>());
    set_state("STARTING");
    std::filesystem::create_directories(data_dir() / "audit.jsonl");  // cannot be appended to
    poll_cycle();
    EXPECT_EQ(stops_, 1);
    bool error_logged = false;
    for (const auto& [level, line] : log_lines())
        if (level == LinkLogLevel::Error && line.rfind("policy stop audit failed: ", 0) == 0) error_logged = true;
    EXPECT_TRUE(error_logged);

    PollerHooks hooks;
    hooks.clock = &clock_;
    hooks.stop_watcher = [] { throw RuntimeError("boom"); };
    set_poller_hooks(hooks);
    poll_cycle();
    EXPECT_TRUE(logged("policy soft stop failed: boom"));
}

TEST_F(PolicyTest, CycleLeavesAnIdleOrStoppingWatcherAlone) {
    save_profile_raw(*std::make_unique<TraderProfile>());
    for (const char* state : {"STOPPING", "STOPPED", "QUOTE_FOUND"}) {
        set_state(state);
        poll_cycle();
    }
    EXPECT_EQ(stops_, 0);
    EXPECT_TRUE(read_audit().records.empty());
}

TEST_F(PolicyTest, CycleInSentReplacesTheProfileThenChecksIt) {
    TraderProfile pulled = profile_version(5);
    serve_current(pulled, sign_profile_dict(pulled));
    set_state("SENT");
    poll_cycle();
    EXPECT_EQ(get_last_profile_sync()["message"], "auto-applied signed profile");
    EXPECT_EQ(stops_, 0);
    EXPECT_EQ(server_->requests(Endpoint::Policy).size(), 2u);
}

TEST_F(PolicyTest, CycleWithoutServerStillStopsADisabledDevice) {
    env_.unset("QUORVALE_ADMIN_URL");
    store_signed(profile_version(2));
    DeviceRecord device = load_identity().second;
    device.disabled = true;
    save_device(device);
    set_state("EXCEL_WAIT");
    poll_cycle();
    EXPECT_EQ(stops_, 1);
    EXPECT_TRUE(logged("policy poll revoke: Remotely disabled"));
    EXPECT_EQ(get_last_profile_sync(), Json::object());
    EXPECT_TRUE(server_->requests().empty());
}

// ---- The thread.

// A clock whose sleeps wait for the test's permission.
class GateClock : public Clock {
public:
    double monotonic() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }
    double wall() override {
        if (failing_walls > 0) {
            --failing_walls;
            throw RuntimeError("clock unavailable");
        }
        return 1700000000.0 + monotonic();
    }
    // How many of the next wall-clock reads fail.
    std::atomic<int> failing_walls{0};
    void sleep(double seconds) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return tickets_ > 0 || open_; });
        if (!open_) --tickets_;
        --waiting_;
        ++slept_;
        now_ += seconds;
        cv_.notify_all();
    }
    void allow_one() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++tickets_;
        cv_.notify_all();
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Waits until a sleeper waits after `slept` completed sleeps.
    bool wait_for_sleeper(int slept) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ > 0 && slept_ == slept; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    double now_ = 0;
    int waiting_ = 0, slept_ = 0, tickets_ = 0;
    bool open_ = false;
};

TEST_F(PolicyTest, PollerThreadStartsOnceSurvivesFailingCyclesAndStops) {
    GateClock gate;
    PollerHooks hooks;
    hooks.clock = &gate;
    hooks.stop_watcher = [this] { ++stops_; };
    set_poller_hooks(hooks);

    start_policy_poller();
    start_policy_poller();
    ASSERT_TRUE(gate.wait_for_sleeper(0));
    EXPECT_TRUE(policy_poller_alive());
    EXPECT_EQ(server_->requests(Endpoint::Current).size(), 1u);  // the first pull, at once
    EXPECT_EQ(server_->requests(Endpoint::Policy).size(), 1u);   // the first sync

    // An error outside the cycle's own guards (here the clock of the stop
    // record, while a watcher runs an unsigned profile) fails the whole cycle...
    save_profile_raw(*std::make_unique<TraderProfile>());
    set_state("WATCHING");
    gate.failing_walls = 1;
    gate.allow_one();
    ASSERT_TRUE(gate.wait_for_sleeper(1));
    bool cycle_failed = false;
    for (const auto& [level, line] : log_lines())
        if (level == LinkLogLevel::Error && line.rfind("policy poll cycle failed: ", 0) == 0) cycle_failed = true;
    EXPECT_TRUE(cycle_failed);
    EXPECT_EQ(stops_, 0);
    // ...and the next cycle runs and still stops a watcher that may not run.
    gate.allow_one();
    ASSERT_TRUE(gate.wait_for_sleeper(2));
    EXPECT_EQ(stops_, 1);
    EXPECT_TRUE(policy_poller_alive());

    gate.open();
    stop_policy_poller();
    EXPECT_FALSE(policy_poller_alive());
    // Once ended, a new start makes a new thread.
    set_poller_hooks({[this] { ++stops_; }, &clock_});
    set_state("STOPPED");
    server_->clear_requests();
    start_policy_poller();
    stop_policy_poller();
    EXPECT_FALSE(policy_poller_alive());
    EXPECT_GE(server_->requests(Endpoint::Current).size(), 1u);
}

}  // namespace
}  // namespace qv::app
