#include "app/control/controller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "app/admin/device.h"
#include "app/admin/policy_sync.h"
#include "app/admin/profile_signature.h"
#include "app/records/adapter.h"
#include "app/watcher/batch.h"
#include "app/watcher/process_files.h"
#include "app/records/audit.h"
#include "app/records/defaults.h"
#include "app/records/deploy.h"
#include "app/records/kpi.h"
#include "app/records/paths.h"
#include "app/records/profile_store.h"
#include "app/records/runtime_status.h"
#include "base/files.h"
#include "base/repr.h"
#include "base/text.h"
#include "config/config.h"
#include "excel/bridge.h"
#include "excel/workbooks.h"
#include "send/ui.h"
#include "source/reader.h"

namespace qv::app {

namespace {

constexpr const char* IDLE_STATES[] = {"SENT", "DONE", "ERROR", "STOPPED"};

std::string state_text(const RuntimeStatus& status) {
    return status.state.is_string() ? status.state.get<std::string>() : to_text(status.state);
}

// The id of a status record as a process id, when it is one.
std::optional<std::uint32_t> pid_value(const Json& pid) {
    if (!pid.is_number_integer()) return std::nullopt;
    long long value = pid.get<long long>();
    if (value <= 0 || value > static_cast<long long>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// A status record's time stamp ("2026-01-05T09:03:07+09:00") in seconds
// since the Unix epoch; absent when it is not one.
std::optional<double> stamp_seconds(const Json& stamp) {
    if (!stamp.is_string()) return std::nullopt;
    const std::string& text = stamp.get_ref<const std::string&>();
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, oh = 0, om = 0, used = 0;
    char sign = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &sign, &oh, &om,
                    &used) != 9 ||
        static_cast<std::size_t>(used) != text.size() || (sign != '+' && sign != '-') || mo < 1 || mo > 12 ||
        d < 1 || d > 31)
        return std::nullopt;
    // Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
    const long long yy = y - (mo <= 2 ? 1 : 0);
    const long long era = (yy >= 0 ? yy : yy - 399) / 400;
    const long long yoe = yy - era * 400;
    const long long doy = (153LL * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = era * 146097 + doe - 719468;
    const long long offset = (sign == '-' ? -1 : 1) * (oh * 3600LL + om * 60LL);
    return static_cast<double>(days * 86400LL + h * 3600LL + mi * 60LL + sec - offset);
}

// Whether a command line runs this program in the watcher role.
bool has_watcher_flag(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == RUN_PROFILE_FLAG) return true;
    return false;
}

// Whether two executable paths name the same file (Windows paths ignore
// letter case and the separator's form).
bool same_executable(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
#ifdef _WIN32
    auto norm = [](std::string s) {
        for (auto& c : s)
            if (c == '/') c = '\\';
        return lower(s);
    };
    return norm(a) == norm(b);
#else
    return a == b;
#endif
}

// The profile's threshold as a record carries it: a number, or null when
// it does not convert or is not finite (a profile whose checks failed may
// hold either, and no record may carry NaN or an infinity).
Json threshold_field(const TraderProfile& profile) {
    try {
        const double value = to_float(profile.threshold);
        if (std::isfinite(value)) return value;
    } catch (const Error&) {
    }
    return nullptr;
}

// The profile's fields that the controller's records carry. A profile whose
// checks failed may hold a quantity or threshold that does not convert: the
// record then carries null rather than failing the report of that failure.
void put_profile_fields(RuntimeStatus& status, const TraderProfile& profile) {
    status.profile_version = profile.profile_version;
    status.instrument = profile.instrument;
    status.looking_for = profile.looking_for;
    try {
        status.required_qty = coerce_required_qty_json(profile.required_qty);
    } catch (const Error&) {
        status.required_qty = nullptr;
    }
    status.threshold = threshold_field(profile);
}

RuntimeStatus new_status(const std::string& state) {
    RuntimeStatus status;
    status.state = state;
    status.engine_version = ENGINE_VERSION;
    return status;
}

Json run_fields(const Json& name, const std::string& device_id) {
    Json fields = Json::object();
    fields["name"] = name;
    fields["device_id"] = device_id;
    fields["engine_version"] = ENGINE_VERSION;
    return fields;
}

void append_status_audit(const std::string& event_detail, const Json& detail, const Json& fields, Clock& clock) {
    AuditAppend options;
    options.event_detail = event_detail;
    options.detail = detail;
    options.fields = fields;
    options.clock = &clock;
    append_audit("STATUS", options);
}

std::string device_id_now() { return load_identity().second.device_id; }

void remove_stop_flag_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) std::filesystem::remove(path, ec);
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : to_text(value); }

// A record of the given state with the profile fields, the last quote and
// the last P&L of a status read before.
RuntimeStatus copied_status(const RuntimeStatus& current, const std::string& state) {
    RuntimeStatus record = new_status(state);
    record.profile_version = current.profile_version;
    record.instrument = current.instrument;
    record.looking_for = current.looking_for;
    record.required_qty = current.required_qty;
    record.threshold = current.threshold;
    record.last_quote = current.last_quote;
    record.last_pnl = current.last_pnl;
    return record;
}

// States a watcher is left in when it has ended and said so ("SENT" is a
// one-shot watcher's last state, and a loop-mode watcher's between sends).
bool says_ended(const std::string& state) {
    return state == "STOPPED" || state == "ERROR" || state == "DONE";
}

// How a child ended, in words.
std::string exit_text(const std::optional<platform::ChildExit>& how) {
    if (!how) return "its exit is not known";
    if (how->signaled) {
        static const std::pair<int, const char*> names[] = {{1, "SIGHUP"},  {2, "SIGINT"},   {3, "SIGQUIT"},
                                                            {4, "SIGILL"},  {6, "SIGABRT"},  {7, "SIGBUS"},
                                                            {8, "SIGFPE"},  {9, "SIGKILL"},  {11, "SIGSEGV"},
                                                            {13, "SIGPIPE"}, {15, "SIGTERM"}};
        std::string text = "killed by signal " + std::to_string(how->value);
        for (const auto& [number, name] : names)
            if (number == how->value) text += std::string(" (") + name + ")";
        return text;
    }
    std::string text = "exit code " + std::to_string(how->value);
    if (how->value > 0xFFFF) {
        // A Windows status code (0xC0000005 and the like) reads better in hexadecimal.
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08llX", static_cast<unsigned long long>(how->value) & 0xFFFFFFFFULL);
        text += std::string(" (") + hex + ")";
    }
    return text;
}

}  // namespace

bool is_controller_idle_state(const std::string& state) {
    for (const char* idle : IDLE_STATES)
        if (state == idle) return true;
    return false;
}

WatcherController::WatcherController(platform::Desktop& desktop, platform::ChildProcessApi& children)
    : desktop_(desktop), children_(children) {}

WatcherController::~WatcherController() {
    {
        std::lock_guard<std::mutex> lock(watch_mutex_);
        watch_quit_ = true;
    }
    watch_changed_.notify_all();
    if (watch_thread_.joinable()) watch_thread_.join();
}

// ---- preflight ------------------------------------------------------------------------

namespace detail {

std::optional<PreflightResult> preflight_excel_step(excel::ExcelBridge& bridge, const TraderProfile& profile) {
    // The workbook references are dropped on every way out of this step.
    struct Release {
        excel::ExcelBridge& bridge;
        ~Release() {
            try {
                bridge.release_workbook();
            } catch (...) {
            }
        }
    } release{bridge};

    const std::string failed = "Excel preflight failed: ";
    try {
        bridge.connect();
        auto [name, full_name] = excel::workbook_identity(*bridge.wb());
        const std::string configured = text_of(profile.excel_workbook);
        if (!excel::workbook_matches_open(configured, name, full_name))
            return PreflightResult{false, "Workbook FullName mismatch profile=" + qv::quoted(configured) +
                                              " open=" + qv::quoted(full_name)};
        bridge.require_automatic_calculation();
        (void)resolve_yield_prefix(profile, &bridge);
        (void)bridge.read_cell_text(text_of(profile.yield_input_cell));
        (void)bridge.read_cell_text(text_of(profile.pnl_cell));
    } catch (const excel::ExcelBridgeError& e) {
        return PreflightResult{false, failed + e.what()};
    } catch (const OSError& e) {
        return PreflightResult{false, failed + e.what()};
    } catch (const ValueError& e) {
        return PreflightResult{false, failed + e.what()};
    }
    return std::nullopt;
}

}  // namespace detail

std::optional<PreflightResult> WatcherController::preflight_excel(const TraderProfile& profile,
                                                                  const config::Config& cfg) {
    excel::ExcelBridge bridge(desktop_.automation, desktop_.platform.clock, cfg.excel_workbook, cfg.excel_sheet);
    return detail::preflight_excel_step(bridge, profile);
}

PreflightResult WatcherController::preflight(TraderProfile& profile) {
    Clock& clock = desktop_.platform.clock;

    // 1. The profile itself.
    try {
        profile.validate();
        if (profile.decision != Json("level")) profile.require_cell_addrs();
    } catch (const ProfileError& e) {
        return {false, e.what()};
    }

    // 2-3. The administration link and the identity.
    const std::string admin_url = admin_url_setting();
    auto [machine, device] = load_identity();

    // 4. The administrator's signature, and the enabled flag brought up to date.
    bool synced = false;
    if (!(is_dev() && admin_url.empty())) {
        try {
            verify_signed_profile(profile, load_profile_signature());
        } catch (const AuthorizationError& e) {
            const std::string action = format_last_action(e.what(), clock);
            RuntimeStatus record = new_status("ERROR");
            record.last_action = action;
            put_profile_fields(record, profile);
            append_status_audit(action, status_detail(record), run_fields(profile.profile_name, device.device_id),
                                clock);
            return {false, e.what()};
        }
        if (!admin_url.empty()) {
            try {
                sync_device_enabled_from_admin();
                synced = true;
            } catch (...) {
                // The server's answer never stops a start; the saved flag decides below.
            }
        }
    }

    // A device the administrator disabled may not run a watcher.
    bool disabled = synced ? load_identity().second.disabled : device.disabled;
    if (disabled) return {false, "Device disabled by administrator"};

    // 5. The run configuration.
    config::Config cfg = config_from_profile(profile, machine);

    // 6. Excel, for the "excel" decision only.
    if (profile.decision != Json("level")) {
        if (auto failed = preflight_excel(profile, cfg)) return *failed;
    }

    // 7. The chat source.
    try {
        auto reader = source::create_source_reader(cfg, desktop_.platform);
        reader->find_source_window();
        if (cfg.mode == 3) (void)reader->get_visible_message_lines();
    } catch (const std::exception& e) {
        return {false, std::string("Source preflight failed: ") + e.what()};
    }

    // 8. The send target.
    try {
        send::SendServices services{desktop_.platform.window, desktop_.platform.process, desktop_.input, clock};
        send::ChatSender sender(services);
        sender.ensure_target_window(cfg);
    } catch (const std::exception& e) {
        return {false, std::string("Send target preflight failed: ") + e.what()};
    }

    return {true, "ok"};
}

// ---- liveness and the job -------------------------------------------------------------

WatcherController::PidKind WatcherController::classify_pid(const Json& pid, const Json& named_at) {
    auto id = pid_value(pid);
    if (!id) return PidKind::None;
    try {
        // The console itself runs this program too, and may hold the id of an
        // earlier watcher: it is never the watcher.
        if (*id == children_.own_pid()) return PidKind::Foreign;
        switch (children_.child_state(*id)) {
            case platform::ChildState::Running:
                return PidKind::Watcher;
            case platform::ChildState::Exited:
                return PidKind::Ended;
            case platform::ChildState::NotChild:
                break;
        }
        auto exe = children_.process_executable(*id);
        if (!exe) return PidKind::Ended;
        if (!same_executable(*exe, children_.own_executable())) return PidKind::Foreign;
        // This program in the watcher role, not another console.
        auto args = children_.process_arguments(*id);
        if (!args || !has_watcher_flag(*args)) return PidKind::Foreign;
        // Where the system tells when the process was made: a process made
        // after the record that names it took over a reused id.
        auto created = children_.process_creation_time(*id);
        auto named = stamp_seconds(named_at);
        if (created && named && std::floor(*created) > *named) return PidKind::Foreign;
        return PidKind::Watcher;
    } catch (...) {
        return PidKind::Ended;
    }
}

bool WatcherController::pid_alive(const Json& pid, const Json& named_at) {
    return classify_pid(pid, named_at) == PidKind::Watcher;
}

bool WatcherController::watcher_running(const RuntimeStatus& status) {
    const std::string state = state_text(status);
    if (is_controller_idle_state(state) && state != "SENT") return false;
    return pid_alive(status.watcher_pid, status.heartbeat_at);
}

bool WatcherController::watcher_running() { return watcher_running(read_runtime_status()); }

void WatcherController::while_no_start(const std::function<void()>& action) {
    std::unique_lock<std::shared_mutex> no_start(control_mutex_);
    action();
}

platform::Handle WatcherController::ensure_watcher_job() {
    std::lock_guard<std::mutex> lock(job_mutex_);
    if (watcher_job_ != 0) return watcher_job_;
    watcher_job_ = children_.create_kill_on_close_job();
    return watcher_job_;
}

bool WatcherController::assign_watcher_to_job(std::uint32_t pid) {
    platform::Handle job = ensure_watcher_job();
    if (job == 0) return false;
    children_.assign_to_job(job, pid);
    return true;
}

Json WatcherController::list_open_workbooks() {
    Json out = Json::array();
    if (!desktop_.automation) return out;
    try {
        for (const auto& wb : excel::list_visible_open_workbooks(*desktop_.automation)) out.push_back(wb.to_dict());
    } catch (...) {
        return Json::array();
    }
    return out;
}

// ---- the watcher's end ----------------------------------------------------------------

void WatcherController::clear_stale(const RuntimeStatus& current, PidKind kind) {
    Clock& clock = desktop_.platform.clock;
    const std::string foreign =
        kind == PidKind::Foreign ? " (pid=" + to_text(current.watcher_pid) + " is not a watcher process)" : "";
    if (state_text(current) == "STARTING") {
        RuntimeStatus stale = new_status("STOPPED");
        stale.last_action = format_last_action("Stale STARTING cleared" + foreign, clock);
        write_runtime_status(stale, std::nullopt, clock);
    } else if (truthy(current.watcher_pid)) {
        RuntimeStatus stale = new_status("STOPPED");
        stale.last_action = format_last_action("Stale Pid Cleared" + foreign, clock);
        write_runtime_status(stale, std::nullopt, clock);
    }
}

void WatcherController::record_ended(const RuntimeStatus& current, std::uint32_t pid,
                                     const std::optional<platform::ChildExit>& how) {
    Clock& clock = desktop_.platform.clock;
    const std::string state = state_text(current);
    if (says_ended(state)) return;
    // A one-shot watcher ends after its send, with exit code 0.
    if (state == "SENT" && how && !how->signaled && how->value == 0) return;

    RuntimeStatus ended = copied_status(current, "ERROR");
    ended.last_action = format_last_action("Watcher ended unexpectedly", clock);
    ended.last_error = "Watcher pid=" + std::to_string(pid) + " ended: " + exit_text(how);

    // The record goes into the trail first, so that whoever sees the status
    // that tells of the end finds its record too; the status is written
    // even when the record could not be.
    try {
        Json name = "";
        try {
            name = load_profile().profile_name;
        } catch (const ProfileError&) {
            name = "";
        }
        Json fields = run_fields(name, device_id_now());
        fields["watcher_pid"] = static_cast<long long>(pid);
        append_status_audit(ended.last_action.get<std::string>(), status_detail(ended), fields, clock);
    } catch (...) {
        write_runtime_status(ended, std::nullopt, clock);
        throw;
    }
    write_runtime_status(ended, std::nullopt, clock);
}

void WatcherController::note_ended_watchers() {
    std::vector<std::uint32_t> ended;
    {
        std::lock_guard<std::mutex> lock(watch_mutex_);
        for (auto it = watched_.begin(); it != watched_.end();) {
            if (children_.child_state(*it) != platform::ChildState::Running) {
                ended.push_back(*it);
                it = watched_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (ended.empty()) return;
    // A start or stop in progress finishes first: a stop that ended the
    // watcher writes its own "STOPPED".
    std::unique_lock<std::shared_mutex> control(control_mutex_);
    for (std::uint32_t pid : ended) {
        RuntimeStatus current = read_runtime_status();
        if (pid_value(current.watcher_pid) != pid) continue;  // a newer watcher's status, or none
        record_ended(current, pid, children_.child_exit(pid));
    }
}

void WatcherController::watch_children(double interval_seconds) {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    if (watch_thread_.joinable() || watch_quit_) return;
    watch_thread_ = std::thread([this, interval_seconds] { watch_loop(interval_seconds); });
}

void WatcherController::watch_loop(double interval_seconds) {
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.01, interval_seconds)));
    std::unique_lock<std::mutex> lock(watch_mutex_);
    while (!watch_quit_) {
        if (watched_.empty()) {
            // Nothing runs: no wake-up until a start adds a child.
            watch_changed_.wait(lock, [this] { return watch_quit_ || !watched_.empty(); });
            continue;
        }
        if (watch_changed_.wait_for(lock, step, [this] { return watch_quit_; })) break;
        lock.unlock();
        try {
            note_ended_watchers();
        } catch (const std::exception& e) {
            std::cerr << "watcher end not recorded: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "watcher end not recorded" << std::endl;
        }
        lock.lock();
    }
}

bool WatcherController::alive_cheaply(const Json& pid, const Json& named_at) {
    auto id = pid_value(pid);
    if (!id) return false;
    try {
        if (*id == children_.own_pid()) return false;
        switch (children_.child_state(*id)) {
            case platform::ChildState::Running:
                return true;
            case platform::ChildState::Exited:
                return false;
            case platform::ChildState::NotChild:
                break;
        }
        {
            // Identified before: still the same program under that id?
            std::lock_guard<std::mutex> lock(known_mutex_);
            if (known_watcher_ && known_watcher_->first == *id) {
                auto exe = children_.process_executable(*id);
                if (exe && *exe == known_watcher_->second) return true;
                known_watcher_.reset();
                return false;
            }
        }
        if (classify_pid(pid, named_at) != PidKind::Watcher) return false;
        auto exe = children_.process_executable(*id);
        if (!exe) return false;
        std::lock_guard<std::mutex> lock(known_mutex_);
        known_watcher_.emplace(*id, *exe);
        return true;
    } catch (...) {
        return false;
    }
}

bool WatcherController::names_ended_watcher(const RuntimeStatus& status) {
    const std::string state = state_text(status);
    if (says_ended(state) || state == "SENT") return false;
    if (!pid_value(status.watcher_pid)) return false;
    return !alive_cheaply(status.watcher_pid, status.heartbeat_at);
}

bool WatcherController::clear_ended_watcher(const RuntimeStatus& status) {
    if (!names_ended_watcher(status)) return false;
    // Never waits: a start or stop in progress writes the status itself, and
    // the next read looks again.
    std::unique_lock<std::shared_mutex> control(control_mutex_, std::try_to_lock);
    if (!control.owns_lock()) return false;
    RuntimeStatus current = read_runtime_status();
    if (!names_ended_watcher(current)) return false;
    const std::uint32_t pid = *pid_value(current.watcher_pid);
    if (children_.child_state(pid) == platform::ChildState::Exited) {
        // Our own child: its end, with how it ended.
        {
            std::lock_guard<std::mutex> lock(watch_mutex_);
            watched_.erase(pid);
        }
        record_ended(current, pid, children_.child_exit(pid));
        return true;
    }
    const PidKind kind = classify_pid(current.watcher_pid, current.heartbeat_at);
    if (kind == PidKind::Watcher || kind == PidKind::None) return false;
    clear_stale(current, kind);
    return true;
}

// ---- start ----------------------------------------------------------------------------

PreflightResult WatcherController::start_watcher_subprocess(const std::optional<std::string>& runner_exe) {
    Clock& clock = desktop_.platform.clock;

    // One start at a time, and a stop waits for it (see stop_watcher).
    std::unique_lock<std::shared_mutex> only_start(control_mutex_);

    // 1-2. A running watcher refuses the start.
    RuntimeStatus current = read_runtime_status();
    if (watcher_running(current)) return {false, "Watcher already running pid=" + to_text(current.watcher_pid)};
    const PidKind kind = classify_pid(current.watcher_pid, current.heartbeat_at);
    const bool alive = kind == PidKind::Watcher;

    // 3. Stale state of a watcher that is gone.
    if (!alive) clear_stale(current, kind);

    // 4. The saved profile.
    TraderProfile profile;
    try {
        profile = load_profile();
    } catch (const ProfileError& e) {
        RuntimeStatus record = new_status("ERROR");
        record.last_action = format_last_action(e.what(), clock);
        write_runtime_status(record, std::nullopt, clock);
        append_status_audit(record.last_action.get<std::string>(), status_detail(record),
                            run_fields("", device_id_now()), clock);
        return {false, e.what()};
    }

    // 5. The preflight.
    PreflightResult checked = preflight(profile);
    if (!checked.ok) {
        RuntimeStatus record = new_status("ERROR");
        record.last_action = format_last_action(checked.message, clock);
        put_profile_fields(record, profile);
        write_runtime_status(record, std::nullopt, clock);
        append_status_audit(record.last_action.get<std::string>(), status_detail(record),
                            run_fields(profile.profile_name, device_id_now()), clock);
        return checked;
    }

    // 6-7. The identity for the records below; a stop flag left from earlier goes.
    const std::string device_id = device_id_now();
    remove_stop_flag_quietly(stop_flag_path());

    // 8. STARTING, before the spawn.
    RuntimeStatus previous = read_runtime_status();
    RuntimeStatus starting = new_status("STARTING");
    put_profile_fields(starting, profile);
    starting.last_quote = previous.last_quote;
    starting.last_pnl = previous.last_pnl;
    write_runtime_status(starting, std::nullopt, clock);

    // 9. The child: this program (or the given runner) with "--run-profile",
    // working in the executable's own folder.
    std::string exe = runner_exe.value_or(std::string());
    if (exe.empty()) exe = children_.own_executable();
    std::error_code ec;
    std::filesystem::path exe_path = utf8_path(exe);
    std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(exe_path, ec), ec);
    if (ec) resolved = std::filesystem::absolute(exe_path);
    platform::ChildSpec spec;
    spec.executable = exe;
    spec.arguments = {RUN_PROFILE_FLAG};
    spec.working_dir = path_text(resolved.parent_path());
    const std::uint32_t pid = children_.spawn(spec);
    const Json pid_json = static_cast<long long>(pid);

    // 10-11. A child that is gone after the start check failed to start.
    clock.sleep(START_CHECK_SECONDS);
    if (children_.child_state(pid) != platform::ChildState::Running) {
        RuntimeStatus exited = new_status("ERROR");
        exited.last_action = format_last_action("watcher exited during startup", clock);
        exited.watcher_pid = pid_json;
        put_profile_fields(exited, profile);
        exited.last_quote = previous.last_quote;
        exited.last_pnl = previous.last_pnl;
        write_runtime_status(exited, std::nullopt, clock);
        Json fields = run_fields(profile.profile_name, device_id);
        fields["watcher_pid"] = pid_json;
        append_status_audit(exited.last_action.get<std::string>(), status_detail(exited), fields, clock);
        return {false, "Watcher failed to start"};
    }

    // 12. STARTING with the child's id.
    RuntimeStatus running = new_status("STARTING");
    running.watcher_pid = pid_json;
    put_profile_fields(running, profile);
    running.last_quote = previous.last_quote;
    running.last_pnl = previous.last_pnl;
    write_runtime_status(running, std::nullopt, clock);
    {
        // From here on its end is noticed (watch_children).
        std::lock_guard<std::mutex> lock(watch_mutex_);
        watched_.insert(pid);
    }
    watch_changed_.notify_all();

    // 13. Tie the child to the console's life; the start stands without it.
    bool in_job = false;
    try {
        in_job = assign_watcher_to_job(pid);
    } catch (...) {
        in_job = false;
    }

    // 14. The "Started" record.
    const std::string started = format_last_action("Started", clock);
    RuntimeStatus detail = new_status("STARTING");
    put_profile_fields(detail, profile);
    detail.last_quote = previous.last_quote;
    detail.last_pnl = previous.last_pnl;
    detail.last_action = started;
    Json fields = run_fields(profile.profile_name, device_id);
    fields["watcher_pid"] = pid_json;
    append_status_audit(started, status_detail(detail), fields, clock);

    return {true, "started pid=" + std::to_string(pid) + (in_job ? "" : JOB_UNAVAILABLE_SUFFIX)};
}

// ---- stop -----------------------------------------------------------------------------

PreflightResult WatcherController::stop_watcher(std::optional<double> soft_wait_seconds, bool audit) {
    Clock& clock = desktop_.platform.clock;
    const double soft_wait = soft_wait_seconds.value_or(DEFAULTS.stop_soft_wait_seconds);

    // A start in progress finishes first: until its child's id is recorded a
    // stop would find nothing to wait for, and the flag it writes would be
    // taken for an old one and removed by the new watcher at its start-up.
    // Stops may run side by side.
    std::shared_lock<std::shared_mutex> no_start(control_mutex_, std::try_to_lock);
    if (!no_start.owns_lock()) {
        if (stop_waits_for_start_) stop_waits_for_start_();
        no_start.lock();
    }

    // 2. What is running now.
    RuntimeStatus current = read_runtime_status();
    const Json pid = current.watcher_pid;
    const Json named_at = current.heartbeat_at;
    const bool already_stopped = state_text(current) == "STOPPED" && !pid_alive(pid, named_at);

    auto copied = [&current](const std::string& state) { return copied_status(current, state); };

    // 3-4. STOPPING, then the stop flag.
    RuntimeStatus stopping = copied("STOPPING");
    stopping.last_action = format_last_action("Stop Requested", clock);
    stopping.watcher_pid = pid;
    write_runtime_status(stopping, std::nullopt, clock);
    write_stop_flag(stop_flag_path());

    // 5. The soft wait: the clock first, then liveness, then the pause.
    const double deadline = clock.monotonic() + soft_wait;
    while (clock.monotonic() < deadline) {
        if (!pid_alive(pid, named_at)) break;
        clock.sleep(STOP_POLL_SECONDS);
    }

    // 6. Terminate what is still running, kill it if it does not end.
    if (pid_alive(pid, named_at)) {
        try {
            auto id = pid_value(pid);
            if (!id) throw ValueError("invalid pid");
            children_.terminate(*id);
            if (!children_.wait_exit(*id, TERMINATE_WAIT_SECONDS)) {
                // A kill is delivered, not done: "stopped" only once it has ended.
                children_.kill(*id);
                children_.wait_exit(*id, TERMINATE_WAIT_SECONDS);
            }
        } catch (const std::exception& e) {
            return {false, "Failed to terminate pid=" + to_text(pid) + ": " + e.what()};
        }
    }

    // 7-8. STOPPED.
    RuntimeStatus stopped = copied("STOPPED");
    stopped.last_action = format_last_action("Stopped", clock);
    write_runtime_status(stopped, std::nullopt, clock);
    RuntimeStatus after = read_runtime_status();

    // 9. The "Stopped" record.
    if (audit && !already_stopped) {
        const std::string device_id = device_id_now();
        Json name = "";
        try {
            name = load_profile().profile_name;
        } catch (const ProfileError&) {
            name = "";
        }
        Json fields = run_fields(name, device_id);
        fields["watcher_pid"] = pid;
        append_status_audit(stopped.last_action.get<std::string>(), status_detail(after), fields, clock);
    }
    return {true, "stopped"};
}

}  // namespace qv::app
