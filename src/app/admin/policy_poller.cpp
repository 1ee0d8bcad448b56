#include "app/admin/policy_poller.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#ifdef __linux__
#include <pthread.h>
#endif

#include "app/admin/client.h"
#include "app/records/audit.h"
#include "app/records/defaults.h"
#include "app/records/deploy.h"
#include "app/admin/device.h"
#include "app/records/kpi.h"
#include "app/admin/policy_sync.h"
#include "app/admin/profile_signature.h"
#include "app/records/profile_store.h"
#include "app/records/runtime_status.h"
#include "base/clock.h"

namespace qv::app {

namespace {

// The stop event of the poller thread. With a system clock a wait ends as
// soon as the event is set; an injected clock sleeps the whole period.
class StopEvent {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            set_ = true;
        }
        cv_.notify_all();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = false;
    }
    bool is_set() {
        std::lock_guard<std::mutex> lock(mutex_);
        return set_;
    }
    // True when the event is set.
    bool wait(double seconds, Clock& clock) {
        if (dynamic_cast<SystemClock*>(&clock) != nullptr) {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait_for(lock, std::chrono::duration<double>(seconds > 0 ? seconds : 0), [this] { return set_; });
            return set_;
        }
        if (is_set()) return true;
        clock.sleep(seconds);
        return is_set();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

std::mutex g_hooks_mutex;
PollerHooks g_hooks;

StopEvent g_poll_stop;
std::mutex g_thread_mutex;
std::atomic<bool> g_thread_alive{false};

// A poller still running when the process ends is asked to stop and joined
// here, before the state it uses goes away.
struct PollThread {
    std::thread thread;
    PollThread() = default;
    PollThread(const PollThread&) = delete;
    PollThread& operator=(const PollThread&) = delete;
    ~PollThread() {
        if (thread.joinable()) {
            g_poll_stop.set();
            thread.join();
        }
    }
};
PollThread g_poll;

PollerHooks hooks() {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    return g_hooks;
}

Clock& poll_clock() {
    Clock* clock = hooks().clock;
    return clock ? *clock : system_clock();
}


bool state_in(const Json& state, bool (*test)(const std::string&)) {
    return state.is_string() && test(state.get<std::string>());
}

Json pull_result(bool ok, bool pending, const Json& extra, const std::string& message) {
    Json out = Json::object();
    out["ok"] = ok;
    out["pending"] = pending;
    for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
    out["message"] = message;
    return out;
}

std::string error_text(const std::exception& e) { return e.what(); }

// An idle state, and no running watcher by the hook's answer.
bool watcher_idle(const PollerHooks& h) {
    RuntimeStatus status = read_runtime_status();
    if (!state_in(status.state, is_idle_state)) return false;
    return !(h.watcher_running && h.watcher_running(status));
}

void under_control(const PollerHooks& h, const std::function<void()>& action) {
    if (h.hold_control) h.hold_control(action);
    else action();
}

void poll_loop() {
    while (true) {
        if (g_poll_stop.wait(DEFAULTS.policy_poll_seconds, poll_clock())) return;
        try {
            poll_cycle();
        } catch (const std::exception& e) {
            link_log(LinkLogLevel::Error, "policy poll cycle failed: %s", {error_text(e)});
        } catch (...) {
            link_log(LinkLogLevel::Error, "policy poll cycle failed: %s", {"unknown error"});
        }
    }
}

void run() {
    try {
        try {
            try_pull_approved_profile();
        } catch (const std::exception& e) {
            link_log(LinkLogLevel::Info, "initial profile pull: %s", {error_text(e)});
        }
        try {
            sync_device_enabled_from_admin();
        } catch (const std::exception& e) {
            link_log(LinkLogLevel::Info, "initial enabled sync: %s", {error_text(e)});
        }
        poll_loop();
    } catch (...) {
        link_log(LinkLogLevel::Error, "policy poller ended: %s", {"unexpected error"});
    }
    g_thread_alive = false;
}

}  // namespace

void set_poller_hooks(PollerHooks new_hooks) {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    g_hooks = std::move(new_hooks);
}

bool is_idle_state(const std::string& state) {
    return state.empty() || state == "SENT" || state == "DONE" || state == "STOPPED" || state == "ERROR";
}

bool is_running_state(const std::string& state) {
    return state == "SENT" || state == "STARTING" || state == "WATCHING" || state == "EXCEL_WAIT";
}

std::optional<std::string> check_policy_or_stop() {
    try {
        TraderProfile profile = load_profile();
        std::string url = admin_url_setting();
        if (is_dev() && url.empty()) return std::nullopt;
        DeviceRecord device = load_identity().second;
        std::optional<bool> enabled;
        if (!url.empty()) {
            try {
                Json policy = fetch_policy(url, device);
                note_recommended_engine(policy);
                auto applied = apply_enabled_from_policy(device, policy);
                device = applied.first;
                enabled = applied.second;
            } catch (const AdminClientError& e) {
                link_log(LinkLogLevel::Info, "policy fetch failed (using cache): %s", {error_text(e)});
                enabled.reset();
            }
        }
        if ((enabled && !*enabled) || device.disabled) return std::string("Remotely disabled");
        verify_signed_profile(profile, load_profile_signature());
        return std::nullopt;
    } catch (const std::exception& e) {
        return error_text(e);
    }
}

void try_pull_approved_profile() {
    std::string url = admin_url_setting();
    if (url.empty()) return;
    const PollerHooks h = hooks();
    if (!watcher_idle(h)) return;
    try {
        DeviceRecord device = load_identity().second;
        Json answer = fetch_signed_profile(url, device);
        TraderProfile pulled = TraderProfile::from_dict(answer.at("profile"));
        const Json& sig_value = answer.at("signature");
        std::string pulled_sig = sig_value.is_string() ? sig_value.get<std::string>() : to_text(sig_value);

        // A start may have come while the request ran: the profile is
        // replaced with starts held off, and only while still no watcher runs,
        // so that a start never preflights one profile and runs another.
        under_control(h, [&] {
            if (!watcher_idle(h)) return;
            long long local_version = 0;
            std::string local_sig;
            bool local_valid = false;
            try {
                TraderProfile local = load_profile();
                local_version = to_int(local.profile_version);
                local_sig = load_profile_signature().value_or("");
                verify_signed_profile(local, local_sig);
                local_valid = true;
            } catch (const ProfileError&) {
            } catch (const AuthorizationError&) {
            }
            if (local_valid && pulled_sig == local_sig) {
                set_last_profile_sync(pull_result(true, false, {{"profile_version", local_version}},
                                                  "signed profile up to date"));
                return;
            }
            apply_signed_profile(pulled, pulled_sig, profile_signature_ops());
            Json version = pulled.profile_version;
            set_last_profile_sync(pull_result(true, false, {{"applied", true}, {"profile_version", version}},
                                              "auto-applied signed profile"));
            link_log(LinkLogLevel::Info, "auto-applied signed profile version=%s", {version});
        });
    } catch (const AdminClientError& e) {
        std::string text = error_text(e);
        bool missing = admin_missing_signed_profile(e);
        under_control(h, [&] {
            bool had_signature = !load_profile_signature().value_or("").empty();
            if (missing && had_signature) {
                clear_local_auth();
                set_last_profile_sync(pull_result(false, false, {{"revoked", true}}, "signed profile revoked"));
                link_log(LinkLogLevel::Info, "cleared local auth after Admin signed profile missing");
            } else if (missing) {
                set_last_profile_sync(pull_result(true, true, Json::object(), "signed profile not found"));
            } else {
                set_last_profile_sync(pull_result(false, false, Json::object(), text));
            }
        });
    } catch (const std::exception& e) {
        std::string text = error_text(e);
        set_last_profile_sync(pull_result(false, false, Json::object(), text));
        link_log(LinkLogLevel::Info, "profile pull skipped: %s", {text});
    }
}

void poll_cycle() {
    try {
        try_pull_approved_profile();
    } catch (const std::exception& e) {
        link_log(LinkLogLevel::Info, "profile pull error: %s", {error_text(e)});
    }
    try {
        sync_device_enabled_from_admin();
    } catch (const std::exception& e) {
        link_log(LinkLogLevel::Info, "enabled sync error: %s", {error_text(e)});
    }
    RuntimeStatus status = read_runtime_status();
    if (!state_in(status.state, is_running_state)) return;
    std::optional<std::string> reason = check_policy_or_stop();
    if (!reason || reason->empty()) return;
    link_log(LinkLogLevel::Warning, "policy poll revoke: %s", {*reason});
    Clock& clock = poll_clock();
    std::string action = format_last_action(*reason, clock);
    try {
        RuntimeStatus detail_status;
        detail_status.state = status.state;
        detail_status.last_action = action;
        AuditAppend options;
        options.event_detail = action;
        options.detail = status_detail(detail_status);
        options.fields = Json{{"source", "policy_poll"}};
        options.clock = &clock;
        append_audit(Json("STATUS"), options);
    } catch (const std::exception& e) {
        // The stop matters more than its record.
        link_log(LinkLogLevel::Error, "policy stop audit failed: %s", {error_text(e)});
    }
    try {
        auto stop = hooks().stop_watcher;
        if (!stop) throw RuntimeError("watcher control is not available");
        stop();
    } catch (const std::exception& e) {
        link_log(LinkLogLevel::Error, "policy soft stop failed: %s", {error_text(e)});
    }
}

void start_policy_poller() {
    std::lock_guard<std::mutex> lock(g_thread_mutex);
    if (g_thread_alive) return;
    if (g_poll.thread.joinable()) g_poll.thread.join();
    g_poll_stop.clear();
    g_thread_alive = true;
    try {
        g_poll.thread = std::thread(run);
    } catch (...) {
        g_thread_alive = false;
        throw;
    }
#ifdef __linux__
    pthread_setname_np(g_poll.thread.native_handle(), "policy-poller");
#endif
}

void stop_policy_poller() {
    std::lock_guard<std::mutex> lock(g_thread_mutex);
    g_poll_stop.set();
    if (g_poll.thread.joinable()) g_poll.thread.join();
}

bool policy_poller_alive() { return g_thread_alive; }

}  // namespace qv::app
