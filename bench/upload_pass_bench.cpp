// The audit uploader's passes over trails of 1 000 to 1 000 000 records made
// like the program's own (STATUS records of about 600 bytes), in-process,
// with the administration server replaced by a transport that confirms
// every batch at once: the figures are the pass's own work (reading the
// trail, building the batch, writing the cursor and the status).
//
// BM_IdlePass/<records>: the thread's pass over a trail whose records are
// all confirmed and that has not changed since the last pass (the steady
// state of a console with an upload server set, every 10 s).
// BM_BacklogPass/<records>: the first pass of a run over a trail that was
// never sent: one batch of 500 goes.
// BM_FinalPass/<records>: the final pass at shutdown after the thread has
// confirmed everything but the "Stopped" record appended since.
// Counter peak_MiB: the process's peak resident memory during the measured
// passes (the peak is reset before each one).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "app/admin/client.h"
#include "app/admin/credential.h"
#include "app/records/audit.h"
#include "app/records/deploy.h"
#include "app/records/paths.h"
#include "app/web/uploader.h"
#include "base/env.h"
#include "base/json.h"

namespace {

namespace fs = std::filesystem;
using qv::Json;

// Answers every request as a server that took the batch.
class ConfirmingTransport : public qv::app::HttpTransport {
public:
    qv::app::HttpResponse send(const qv::app::HttpRequest&) override {
        return {200, R"({"accepted": 500, "duplicates": 0})"};
    }
};

double peak_mib() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmHWM:") {
            double kib = 0;
            in >> kib;
            return kib / 1024.0;
        }
        std::string rest;
        std::getline(in, rest);
    }
    return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string record_id(long long i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08llx-1c2d-4e5f-8a9b-%012llx", i & 0xffffffffLL, i);
    return buf;
}

// A STATUS record as the watcher writes one for a sent message.
std::string status_line(long long i) {
    Json detail = Json::object();
    detail["state"] = "SENT";
    detail["target"] = "26-5";
    detail["quantity"] = 10;
    detail["looking_for"] = "BID";
    detail["threshold"] = 1.5;
    detail["last_quote"] = "B증권 박과장 (9:02:14) : 26-5 57+ 10억";
    detail["last_output"] = 1.75;
    detail["last_action"] = "[09:02:15] SENT 26-5 10억 BID 57";
    detail["mode"] = 2;
    detail["decision"] = "level";
    detail["level_lo"] = "50";
    detail["level_hi"] = "60";
    detail["raw_line"] = "B증권 박과장 (9:02:14) : 26-5 57+ 10억";
    detail["sent_message"] = "26-5 57 10억 BID 확인";
    detail["total_ms"] = 812.4 + static_cast<double>(i % 97);
    Json r = Json::object();
    r["event_id"] = record_id(i);
    r["timestamp"] = "2026-03-02T09:02:15+09:00";
    r["event"] = "STATUS";
    r["event_detail"] = "[09:02:15] SENT 26-5 10억 BID 57";
    r["detail"] = detail;
    r["name"] = "desk-a";
    r["device_id"] = "dev-5f0c2a9e-7d41-4c1b-9e2f-3a8b6c4d1e00";
    r["engine_version"] = "0.7.0";
    r["watcher_pid"] = 4242;
    return qv::app::audit_line(r);
}

// A data folder with a trail of n records, made once per size.
class Scene {
public:
    explicit Scene(long long n) {
        root_ = fs::temp_directory_path() / ("qv_bench_upload_" + std::to_string(n) + "_" + std::to_string(::getpid()));
        fs::create_directories(root_ / "local" / "Quorvale");
        fs::create_directories(root_ / "home");
        env_.set("LOCALAPPDATA", (root_ / "local").string());
        env_.set("HOME", (root_ / "home").string());
        env_.set("QUORVALE_ADMIN_URL", "https://admin.example.invalid");
        std::ofstream out(root_ / "local" / "Quorvale" / "audit.jsonl", std::ios::binary);
        std::string chunk;
        for (long long i = 0; i < n; ++i) {
            chunk += status_line(i);
            chunk += "\r\n";
            if (chunk.size() > (1 << 20)) {
                out << chunk;
                chunk.clear();
            }
        }
        out << chunk;
        last_id_ = record_id(n - 1);
    }
    ~Scene() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const qv::MapEnv& env() const { return env_; }
    const fs::path& root() const { return root_; }
    const std::string& last_id() const { return last_id_; }

private:
    fs::path root_;
    qv::MapEnv env_;
    std::string last_id_;
};

Scene& scene(long long n) {
    static std::map<long long, std::unique_ptr<Scene>> scenes;
    auto& s = scenes[n];
    if (!s) s = std::make_unique<Scene>(n);
    return *s;
}

// The records environment, the key store and the transport of one benchmark.
class Setting {
public:
    explicit Setting(Scene& s) : guard_(s.env()) {
        qv::app::set_user_data_protection(
            std::make_shared<qv::app::FileKeyProtection>(s.root() / "home" / "credential.key"));
        qv::app::set_admin_transport(std::make_shared<ConfirmingTransport>());
    }
    ~Setting() {
        qv::app::set_admin_transport(nullptr);
        qv::app::set_user_data_protection(nullptr);
    }

private:
    qv::app::ScopedRecordsEnv guard_;
};

qv::app::UploaderOptions options(const Scene& s) {
    qv::app::UploaderOptions o;
    o.env = &s.env();
    return o;
}

void confirm_all(const Scene& s) {
    std::ofstream(qv::app::audit_cursor_path(), std::ios::binary | std::ios::trunc) << s.last_id();
}

void BM_IdlePass(benchmark::State& state) {
    Scene& s = scene(state.range(0));
    Setting setting(s);
    confirm_all(s);
    qv::app::AuditUploader up(options(s));
    up.pass();  // the run's first pass finds its place
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_peak();
        state.ResumeTiming();
        up.pass();
        state.PauseTiming();
        peak = std::max(peak, peak_mib());
        state.ResumeTiming();
    }
    state.counters["peak_MiB"] = peak;
}

void BM_BacklogPass(benchmark::State& state) {
    Scene& s = scene(state.range(0));
    Setting setting(s);
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(qv::app::audit_cursor_path());
        auto up = std::make_unique<qv::app::AuditUploader>(options(s));
        reset_peak();
        state.ResumeTiming();
        up->pass();
        state.PauseTiming();
        peak = std::max(peak, peak_mib());
        up.reset();
        state.ResumeTiming();
    }
    state.counters["peak_MiB"] = peak;
}

void BM_FinalPass(benchmark::State& state) {
    Scene& s = scene(state.range(0));
    Setting setting(s);
    confirm_all(s);
    qv::app::AuditUploader up(options(s));
    up.pass();
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The final pass leaves the thread's position where it ended: the
        // next one again finds the thread up to date and one row to send.
        qv::app::AuditAppend stopped;
        stopped.event_detail = "Stopped";
        qv::app::append_audit("SERVER", stopped);
        reset_peak();
        state.ResumeTiming();
        up.flush();
        state.PauseTiming();
        peak = std::max(peak, peak_mib());
        state.ResumeTiming();
    }
    state.counters["peak_MiB"] = peak;
}

}  // namespace

BENCHMARK(BM_IdlePass)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BacklogPass)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FinalPass)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
