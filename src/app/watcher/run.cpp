#include "app/watcher/run.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/admin/device.h"
#include "app/records/adapter.h"
#include "app/records/audit.h"
#include "app/records/defaults.h"
#include "app/records/deploy.h"
#include "app/records/kpi.h"
#include "app/records/paths.h"
#include "app/records/profile.h"
#include "app/records/profile_store.h"
#include "app/records/runtime_status.h"
#include "app/watcher/batch.h"
#include "app/watcher/process_files.h"
#include "base/format.h"
#include "base/number.h"
#include "base/text.h"
#include "base/value.h"
#include "config/config.h"
#include "core/logger.h"
#include "core/models.h"
#include "core/quote_parser.h"
#include "core/trigger.h"
#include "excel/bridge.h"
#include "send/ui.h"
#include "source/reader.h"

namespace fs = std::filesystem;

namespace qv::app {

namespace {

using core::AppStatus;

// A number as a record stores it: null when absent or not finite, so that
// no NaN or infinity (a sheet can produce them) reaches a JSON file.
Json number_or_null(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

// The same rule over a whole record.
Json scrub_non_finite(Json value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) return nullptr;
    if (value.is_structured()) {
        for (auto& item : value) item = scrub_non_finite(std::move(item));
    }
    return value;
}

// A profile field used as text: a text as it is, null as empty, anything
// else in its text form.
std::string field_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    return to_text(value);
}

// Writes the runtime-status record. The last action is time-stamped; without
// an action or an error the record's previous action carries over, as do a
// last quote and a last P&L that are not given. A record byte for byte what
// the file holds is not written again: the heartbeat of an idle poll changes
// the file once a second (its time stamp), not at every poll.
void write_status(RuntimeStatusKeeper& keeper, Clock& clock, const std::string& state, const Json& profile_version,
                  const Json& instrument, const Json& looking_for, const Json& threshold, const Json& required_qty,
                  std::optional<long long> pid, const Json& last_quote, const Json& last_pnl,
                  const std::optional<std::string>& last_action, const std::optional<std::string>& last_error) {
    const RuntimeStatus& prev = keeper.read().status;
    Json action = nullptr;
    if (last_action) {
        action = format_last_action(*last_action, clock);
    } else if (!last_error) {
        action = prev.last_action;
    }
    RuntimeStatus status;
    status.state = state;
    status.watcher_pid = (pid && *pid != 0) ? *pid : current_process_id();
    status.instrument = instrument;
    status.looking_for = looking_for;
    status.required_qty = required_qty;
    status.last_quote = last_quote.is_null() ? prev.last_quote : last_quote;
    status.last_pnl = scrub_non_finite(last_pnl.is_null() ? prev.last_pnl : last_pnl);
    status.threshold = scrub_non_finite(threshold);
    status.last_action = action;
    status.last_error = last_error ? Json(*last_error) : Json(nullptr);
    status.profile_version = profile_version;
    status.engine_version = ENGINE_VERSION;
    keeper.write_if_changed(status, clock);
}

class WatcherRun {
public:
    explicit WatcherRun(const WatcherServices& services)
        : desk_(services.desktop), clock_(services.desktop.platform.clock), interrupt_(services.interrupt) {}

    int run();

private:
    int guarded();
    void start_up();
    int poll_loop();
    std::optional<int> quote_step(const BatchMatch& match);
    bool level_decision(const core::Quote& quote, std::string& skip_msg);

    void publish(const std::string& state, const Json& last_quote = nullptr,
                 std::optional<double> last_pnl = std::nullopt,
                 const std::optional<std::string>& last_action = std::nullopt);
    // A status record for an audit detail (no process id, no last error).
    RuntimeStatus detail_status(const std::string& state, const Json& last_quote, const Json& last_pnl,
                                const std::string& last_action) const;
    void audit_status(const std::string& event_detail, const Json& detail);
    Json run_fields() const;
    int record_error(const std::string& message);
    void check_interrupt();
    void clean_up() noexcept;

    platform::Desktop& desk_;
    Clock& clock_;
    std::function<int()> interrupt_;

    // Run state; the first eight are set before anything can fail.
    std::unique_ptr<excel::ExcelBridge> excel_;
    std::optional<double> last_pnl_;
    std::optional<fs::path> pid_path_;
    std::optional<TraderProfile> profile_;
    std::string trader_id_;
    std::string device_id_;
    double threshold_ = 0.0;
    core::Logger* log_ = nullptr;

    std::optional<config::Config> cfg_;
    core::WatcherSession session_;
    std::string looking_label_;
    bool use_level_ = true;
    double prefix_ = 0.0;
    std::unique_ptr<source::BaseSourceReader> reader_;
    send::TargetCache target_cache_;
    std::unique_ptr<send::ChatSender> sender_;
    double poll_sec_ = 0.1;
    std::optional<excel::InstrumentSlot> slot_;
    // The runtime status as this run last read or wrote it.
    std::optional<RuntimeStatusKeeper> status_;
};

int WatcherRun::run() {
    struct CleanUp {
        WatcherRun& run;
        ~CleanUp() { run.clean_up(); }
    } clean_up{*this};
    try {
        return guarded();
    } catch (const WatcherInterrupted&) {
        throw;
    } catch (const excel::StopRequested&) {
        publish("STOPPED", nullptr, std::nullopt, std::string("Stopped"));
        return 0;
    } catch (const excel::ExcelBridgeError& e) {  // ExcelDisconnected included
        if (log_) log_->error("ERROR | %s", std::string(e.what()));
        return record_error(e.what());
    } catch (const source::SourceReaderError& e) {
        if (log_) log_->error("ERROR | %s", std::string(e.what()));
        return record_error(e.what());
    } catch (const send::SendError& e) {
        if (log_) log_->error("ERROR | %s", std::string(e.what()));
        return record_error(e.what());
    } catch (const std::exception& e) {
        if (log_) log_->exception("ERROR | unexpected: %s", std::string(e.what()));
        return record_error(e.what());
    } catch (...) {
        if (log_) log_->exception("ERROR | unexpected: %s", std::string("unknown error"));
        return record_error("unknown error");
    }
}

int WatcherRun::guarded() {
    check_interrupt();
    start_up();
    return poll_loop();
}

void WatcherRun::start_up() {
    // 1-3: profile, identity, configuration.
    profile_ = load_profile();
    auto identity = load_identity();
    const MachineCalibration& machine = identity.first;
    const DeviceRecord& device = identity.second;
    cfg_.emplace(config_from_profile(*profile_, machine));
    const config::Config& cfg = *cfg_;
    const TraderProfile& p = *profile_;

    // 4: the log file.
    log_ = &core::setup_logger(cfg.log_path, cfg.log_level);

    // 5-8.
    session_ = core::WatcherSession{{}, AppStatus::STARTING};
    pid_path_ = pid_file_path(cfg.stop_flag_path);
    looking_label_ = core::format_looking_for_label(field_text(p.instrument), field_text(p.looking_for));
    threshold_ = to_float(p.threshold);
    trader_id_ = field_text(p.profile_name);
    device_id_ = device.device_id;

    // 9: the Excel bridge, only in the "excel" decision.
    use_level_ = p.decision.is_string() && p.decision.get<std::string>() == "level";
    if (!use_level_) {
        excel_ = std::make_unique<excel::ExcelBridge>(desk_.automation, clock_, cfg.excel_workbook, cfg.excel_sheet);
        // The bridge asks before each Excel call, also while it waits for a
        // recalculation: an interruption (Ctrl+C) ends the run there as it
        // does at the poll's checks, without waiting for Excel.
        const fs::path flag = cfg.stop_flag_path;
        excel_->set_stop_check([this, flag] {
            check_interrupt();
            return stop_requested(flag);
        });
    }

    // 10-12: the process files, then the first status.
    write_pid_file(*pid_path_);
    clear_stop_flag(cfg.stop_flag_path, /*required=*/true);
    publish("STARTING");

    // 13-14: the yield prefix; an empty, null or zero one counts as 3.
    prefix_ = truthy(p.yield_prefix) ? to_float(p.yield_prefix) : 3.0;
    if (excel_) {
        excel_->connect();
        prefix_ = resolve_yield_prefix(p, excel_.get());
    }

    // 15.
    session_.status = AppStatus::WATCHING;
    publish("WATCHING", nullptr, std::nullopt, std::string("Start Successful"));
    log_->info("WATCHING | mode=%s looking_for=%s threshold=%s profile_v=%s",
               {Json(cfg.mode), Json(looking_label_), Json(threshold_), p.profile_version});

    // 16-18: the source, the send target, the watermark.
    reader_ = source::create_source_reader(cfg, desk_.platform);
    reader_->find_source_window();
    sender_ = std::make_unique<send::ChatSender>(
        send::SendServices{desk_.platform.window, desk_.platform.process, desk_.input, clock_}, target_cache_);
    sender_->ensure_target_window(cfg);
    reader_->initialize_watermark(cfg.process_existing_on_start);

    // 19-20.
    poll_sec_ = cfg.poll_interval_ms / 1000.0;
    slot_.emplace(slot_from_profile(p, prefix_ != 0.0 ? prefix_ : to_float(p.yield_prefix)));
}

int WatcherRun::poll_loop() {
    const config::Config& cfg = *cfg_;
    const std::vector<excel::InstrumentSlot> slots{*slot_};
    for (;;) {
        check_interrupt();
        if (stop_requested(cfg.stop_flag_path)) {
            session_.status = AppStatus::STOPPED;
            publish("STOPPED", nullptr, std::nullopt, std::string("Stopped"));
            log_->info("STOPPED");
            clear_stop_flag(cfg.stop_flag_path);
            return 0;
        }
        publish(std::string(core::app_status_text(session_.status)));
        const auto lines = reader_->get_new_message_lines(cfg.process_existing_on_start);
        if (!lines.empty()) {
            if (stop_requested(cfg.stop_flag_path)) {
                publish("STOPPED", nullptr, std::nullopt, std::string("Stopped"));
                return 0;
            }
            log_new_source_lines(*log_, cfg.mode, looking_label_, threshold_, lines);
            const auto matches =
                collect_batch_matches(lines, slots, session_.processed_fingerprints, cfg.mode == 3);
            if (!matches.empty()) {
                if (auto rc = quote_step(matches.front())) return *rc;
            }
        }
        clock_.sleep(poll_sec_);
    }
}

// The "level" decision: true when the quote passes; otherwise skip_msg says why.
bool WatcherRun::level_decision(const core::Quote& quote, std::string& skip_msg) {
    const TraderProfile& p = *profile_;
    const std::string looking_for = field_text(p.looking_for);
    const std::string lo = field_text(p.level_lo);
    const std::string hi = field_text(p.level_hi);
    const std::string digits = source::level_digits(quote.raw_token, looking_for);
    const long long quote_n = source::round_frac(quote.frac, looking_for);
    const std::string cross_text = source::quote_cross_text(quote.raw_token);

    if (truthy(p.level_range)) {
        if (!digits.empty() && source::level_accepts_value(quote_n, lo, hi, cross_text)) return true;
        if (digits.empty()) {
            skip_msg = "Quote skipped: level " + digits + " outside " + lo + "-" + hi;
        } else {
            const long long lo_n = source::level_band(lo, hi).low;
            long long compared = quote_n;
            if (!cross_text.empty()) {
                compared = source::lift_low_side(cross_text, quote_n, source::normalize_level_text(lo), lo_n);
            }
            skip_msg = compared < lo_n ? "Quote skipped: level " + digits + " below low " + lo
                                       : "Quote skipped: level " + digits + " above high " + hi;
        }
        return false;
    }
    std::string op = strip(field_text(p.level_op));
    if (op != "<=" && op != ">=") op = looking_for == "OFFER" ? ">=" : "<=";
    if (!digits.empty() && source::level_meets_target(quote_n, lo, std::string_view(op), cross_text)) return true;
    const std::string relation = op == ">=" ? "below" : "above";
    skip_msg = "Quote skipped: level " + digits + " " + relation + " " + lo;
    return false;
}

std::optional<int> WatcherRun::quote_step(const BatchMatch& match) {
    const config::Config& cfg = *cfg_;
    const TraderProfile& p = *profile_;
    const core::Quote& quote = match.quote;

    // Taking up the quote.
    if (cfg.mode != 3) session_.processed_fingerprints.insert(match.fingerprint);
    const double t0 = clock_.monotonic();
    const double quote_deadline = clock_.monotonic() + QUOTE_SEND_BUDGET_SECONDS;
    session_.status = AppStatus::QUOTE_FOUND;
    log_->info("QUOTE_FOUND | %s | raw_token=%s | %.3f | %s | raw_line=%s",
               {Json(quote.instrument), Json(quote.raw_token), Json(quote.yield_value), Json(quote.side),
                Json(match.line.watermark_key)});
    session_.status = AppStatus::CALCULATING;
    const std::string last_quote = quote.instrument + " " + quote.raw_token;
    std::string skip_msg;
    double excel_ms = 0.0;

    if (use_level_) {
        level_decision(quote, skip_msg);
    } else {
        const double t_excel = clock_.monotonic();
        std::pair<double, std::optional<double>> read;
        try {
            read = excel_->write_yield_read_pnl(match.slot.input_cell, match.slot.pnl_cell, quote.yield_value,
                                                quote_deadline);
        } catch (const excel::QuoteTooSlow&) {
            log_->info("QUOTE_SLOW | budget=%s", QUOTE_SEND_BUDGET_SECONDS);
            session_.status = AppStatus::STOPPED;
            publish("STOPPED", last_quote, std::nullopt, std::string("Stopped: exceeded 3s before send"));
            return 0;
        }
        const double pnl = read.first;
        const std::optional<double> baseline = read.second;
        excel_ms = (clock_.monotonic() - t_excel) * 1000.0;
        last_pnl_ = pnl;
        if (core::pnl_outside_sanity_band(pnl, baseline, cfg.sanity_abs_floor)) {
            throw excel::ExcelBridgeError("Output " + float_text(pnl) + " outside sanity band floor " +
                                          float_text(cfg.sanity_abs_floor) + " baseline " +
                                          (baseline ? float_text(*baseline) : std::string("None")));
        }
        std::string test_op = field_text(p.threshold_op);
        if (test_op.empty()) test_op = "<=";
        const core::TriggerResult result = core::evaluate(quote, pnl, threshold_, std::string_view(test_op));
        if (!result.triggered) {
            skip_msg = "Quote skipped: " + strip(test_op) + percent_format("%g", {Json(threshold_)}) +
                       " is not satisfied";
        }
    }

    const Json pnl_json = number_or_null(last_pnl_);
    if (!skip_msg.empty()) {
        session_.status = AppStatus::WATCHING;
        log_->info("NO_TRIGGER | %s", skip_msg);
        const std::string skip_action = format_last_action(skip_msg, clock_);
        publish("WATCHING", last_quote, last_pnl_, skip_msg);
        audit_status(skip_action, status_detail(detail_status("WATCHING", last_quote, pnl_json, skip_action)));
        return std::nullopt;
    }

    log_->info("TRIGGERED");
    const std::string text = core::format_message(cfg.message_template, quote, use_level_ ? 0.0 : *last_pnl_);
    if (clock_.monotonic() - t0 >= QUOTE_SEND_BUDGET_SECONDS) {
        log_->info("QUOTE_SLOW | budget=%s", QUOTE_SEND_BUDGET_SECONDS);
        session_.status = AppStatus::STOPPED;
        publish("STOPPED", last_quote, last_pnl_, std::string("Stopped: exceeded 3s before send"));
        return 0;
    }
    const double t_send = clock_.monotonic();
    clock_.sleep_exact(DEFAULTS.perf_pad_seconds);
    check_interrupt();
    try {
        sender_->send_text(text, cfg);
    } catch (const send::SendError& e) {
        const std::string fail_action = format_last_action(e.what(), clock_);
        audit_status(fail_action, status_detail(detail_status("ERROR", last_quote, pnl_json, fail_action)));
        throw;
    }
    const double pad_ms = DEFAULTS.perf_pad_seconds * 1000.0;
    const double send_ms = (clock_.monotonic() - t_send) * 1000.0;
    const double total_ms = (clock_.monotonic() - t0) * 1000.0;
    const double kpi_total = std::max(0.0, total_ms - pad_ms);
    const double kpi_send = std::max(0.0, send_ms - pad_ms);
    const std::string& raw_for_log = cfg.mode == 3 ? match.line.watermark_key : match.line.text;
    const std::string sent_action = format_last_action("Message Sent: " + text, clock_);

    StatusDetailArgs args;
    args.total_ms = kpi_total;
    args.excel_ms = excel_ms;
    args.send_ms = kpi_send;
    args.mode = cfg.mode;
    args.raw_line = raw_for_log;
    args.sent_message = text;
    Json sent_detail = status_detail(detail_status("SENT", last_quote, pnl_json, sent_action), args);
    sent_detail["decision"] = use_level_ ? "level" : "excel";
    if (use_level_) {
        sent_detail["level_lo"] = p.level_lo;
        sent_detail["level_hi"] = p.level_hi;
        sent_detail["level_range"] = truthy(p.level_range);
        sent_detail["level_op"] = p.level_op;
    }
    audit_status(sent_action, sent_detail);

    session_.status = AppStatus::SENT;
    log_->info("SENT");
    publish("SENT", last_quote, last_pnl_, "Message Sent: " + text);
    if (cfg.sent_after == "one-shot") {
        log_->info("EXIT");
        return 0;
    }
    if (cfg.mode != 3) reader_->reseed_watermark_from_visible();
    session_.status = AppStatus::WATCHING;
    publish("WATCHING");
    log_->info("WATCHING");
    return std::nullopt;
}

void WatcherRun::publish(const std::string& state, const Json& last_quote, std::optional<double> last_pnl,
                         const std::optional<std::string>& last_action) {
    const TraderProfile& p = *profile_;
    if (!status_) status_.emplace(runtime_status_path());
    write_status(*status_, clock_, state, p.profile_version, p.instrument, p.looking_for, threshold_,
                 coerce_required_qty_json(p.required_qty), std::nullopt, last_quote, number_or_null(last_pnl),
                 last_action, std::nullopt);
}

RuntimeStatus WatcherRun::detail_status(const std::string& state, const Json& last_quote, const Json& last_pnl,
                                        const std::string& last_action) const {
    const TraderProfile& p = *profile_;
    RuntimeStatus status;
    status.state = state;
    status.instrument = p.instrument;
    status.looking_for = p.looking_for;
    status.required_qty = coerce_required_qty_json(p.required_qty);
    status.threshold = number_or_null(threshold_);
    status.last_quote = last_quote;
    status.last_pnl = scrub_non_finite(last_pnl);
    status.last_action = last_action;
    status.profile_version = p.profile_version;
    status.engine_version = ENGINE_VERSION;
    return status;
}

void WatcherRun::audit_status(const std::string& event_detail, const Json& detail) {
    AuditAppend options;
    options.event_detail = event_detail;
    options.detail = scrub_non_finite(detail);
    options.fields = run_fields();
    options.clock = &clock_;
    append_audit("STATUS", options);
}

Json WatcherRun::run_fields() const {
    Json fields = Json::object();
    fields["name"] = trader_id_;
    fields["device_id"] = device_id_;
    fields["engine_version"] = ENGINE_VERSION;
    return fields;
}

int WatcherRun::record_error(const std::string& message) {
    if (!profile_) {
        // No profile: the bare ERROR record, nothing else.
        RuntimeStatus status;
        status.state = "ERROR";
        status.last_action = format_last_action(message, clock_);
        status.engine_version = ENGINE_VERSION;
        write_runtime_status(status, std::nullopt, clock_);
        return 1;
    }
    const RuntimeStatus prev = read_runtime_status();
    const std::string err_action = format_last_action(message, clock_);
    const Json pnl = last_pnl_ ? number_or_null(last_pnl_) : scrub_non_finite(prev.last_pnl);
    audit_status(err_action, status_detail(detail_status("ERROR", prev.last_quote, pnl, err_action)));
    publish("ERROR", nullptr, last_pnl_, message);
    return 1;
}

void WatcherRun::check_interrupt() {
    if (!interrupt_) return;
    if (const int signal = interrupt_()) throw WatcherInterrupted{signal};
}

void WatcherRun::clean_up() noexcept {
    try {
        if (pid_path_) clear_pid_file(*pid_path_);
    } catch (...) {
    }
    try {
        if (excel_) excel_->close();
    } catch (...) {
    }
}

}  // namespace

int run_watcher_from_profile(const WatcherServices& services) {
    WatcherRun run(services);
    return run.run();
}

}  // namespace qv::app
