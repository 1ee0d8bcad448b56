// The KPI history on long audit trails, from outside: the real
// `quorvale --serve` as a child process on its fixed port, in a network
// namespace of the benchmark's own, over a data folder whose trail holds
// the given number of records made like the watcher's own sent-message
// records (about 600 bytes each).
//
// BM_History/<records>: the first GET /api/history after the console's
// start and the second one on the unchanged trail (seconds each), the size
// of the answer, and the console's peak and resident memory after them.
// Then, on a freshly started console over the same trail, a POST /api/stop
// sent while its first history request is still being answered: how long
// the stop takes to answer, and whether the history was still under way
// when it did.
//
// QV_BENCH_PROGRAM names another build of the program (an older one, to
// compare).

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/records/audit.h"
#include "app/records/deploy.h"
#include "app/records/kpi.h"
#include "app/records/paths.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/files.h"
#include "base/text.h"
#include "serve_child.h"
#include "support/process_stats.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr int kPort = 8765;

double seconds_since(SteadyClock::time_point t0) {
    return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

// A data folder whose trail holds `records` sent-message records.
class DataFolder {
public:
    explicit DataFolder(long long records) {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("qv_bench_history_" + std::to_string(rd()));
        fs::create_directories(root_ / "local");
        fs::create_directories(root_ / "home");
        env_.set("LOCALAPPDATA", (root_ / "local").string());
        env_.set("HOME", (root_ / "home").string());
        qv::app::ScopedRecordsEnv guard(env_);
        trail_ = qv::app::audit_path();
        token_path_ = qv::app::local_token_path();
        write_trail(records);
    }
    ~DataFolder() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }
    std::string token() const { return qv::strip(qv::read_text(token_path_)); }
    unsigned long long trail_bytes() const { return fs::file_size(trail_); }

private:
    // Lines made as the watcher makes them; only the event id and the
    // numbers differ from one record to the next.
    void write_trail(long long records) {
        constexpr int kShapes = 64;
        std::vector<std::string> shapes;
        for (int k = 0; k < kShapes; ++k) {
            const std::string quote = "26-5 " + std::to_string(10 + k % 40) + (k % 2 ? "+" : "-");
            const std::string message = "26-5 " + std::to_string(10 + k % 40) + " 5억 매도";
            const std::string action = "(09:" + std::to_string(10 + k % 50) + ":07) Message Sent: " + message;
            qv::Json snapshot = {{"state", "SENT"},          {"target", "26-5"},
                                 {"quantity", 5},            {"looking_for", k % 2 ? "BID" : "OFFER"},
                                 {"threshold", 1000.0},      {"last_quote", quote},
                                 {"last_output", 950.5 + k}, {"last_action", action}};
            qv::app::StatusDetailArgs args;
            args.snapshot = snapshot;
            args.total_ms = 1000.0 + 13.7 * k;
            args.excel_ms = 120.4 + k;
            args.send_ms = 310.2 + k;
            args.mode = 1 + k % 3;
            args.raw_line = "[김대리] " + quote + " 5억";
            args.sent_message = message;
            qv::Json detail = qv::app::status_detail(nullptr, args);
            detail["decision"] = "level";
            detail["level_lo"] = "10";
            detail["level_hi"] = "50";
            detail["level_range"] = true;
            detail["level_op"] = "<=";
            qv::Json record = qv::Json::object();
            record["event_id"] = "00000000-0000-4000-8000-000000000000";
            record["timestamp"] = qv::iso_local(1767571387.0 + k);
            record["event"] = "STATUS";
            record["event_detail"] = action;
            record["detail"] = detail;
            record["name"] = "desk-a";
            record["device_id"] = "dev-0f3c9a7e-5b21-4c8e-9d10-2a6b7c8d9e0f";
            record["engine_version"] = qv::app::ENGINE_VERSION;
            shapes.push_back(qv::app::audit_line(record) + "\r\n");
        }
        std::ofstream out(trail_, std::ios::binary);
        char id[64];
        for (long long i = 0; i < records; ++i) {
            std::string line = shapes[static_cast<std::size_t>(i % kShapes)];
            std::snprintf(id, sizeof id, "%08llx-0000-4000-8000-%012llx", i >> 20, i);
            line.replace(14, 36, id);  // after {"event_id": "
            out << line;
        }
    }

    fs::path root_;
    qv::MapEnv env_;
    fs::path trail_;
    fs::path token_path_;
};

// One console child over a data folder; killed when the object ends.
class Console {
public:
    explicit Console(const DataFolder& data) {
        pid_ = qv::bench::spawn_console(data.root());
        ready_ = qv::bench::wait_until_serving(pid_, &Console::client, 60);
        if (ready_) token_ = data.token();
    }
    ~Console() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool ready() const { return ready_; }

    static httplib::Client client() {
        httplib::Client c("127.0.0.1", kPort);
        c.set_default_headers({{"Host", "localhost:8765"}});
        c.set_connection_timeout(30, 0);
        c.set_read_timeout(600, 0);
        return c;
    }
    // GET /api/history: the body's size, or -1 on failure. The body is
    // counted as it arrives, not kept, so that the time is the console's.
    static long long history() {
        long long size = 0;
        auto res = client().Get("/api/history", [&size](const char*, std::size_t n) {
            size += static_cast<long long>(n);
            return true;
        });
        return res && res->status == 200 ? size : -1;
    }
    // POST /api/stop: the status, or 0 on failure.
    int stop() const {
        auto res = client().Post("/api/stop", {{"X-DEzav-Token", token_}}, "{}", "application/json");
        return res ? res->status : 0;
    }
    // "VmHWM" (peak) or "VmRSS" of /proc/<pid>/status, in MiB.
    double memory_mib(const std::string& key) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
        }
        return 0.0;
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string token_;
};

void BM_History(benchmark::State& state) {
    const long long records = state.range(0);
    DataFolder data(records);
    for (auto _ : state) {
        {
            Console console(data);
            if (!console.ready()) {
                state.SkipWithError("the console did not start");
                return;
            }
            auto t0 = SteadyClock::now();
            const long long size = Console::history();
            state.counters["first_s"] = seconds_since(t0);
            t0 = SteadyClock::now();
            const long long again = Console::history();
            state.counters["second_s"] = seconds_since(t0);
            if (size < 0 || again != size) state.SkipWithError("a history request failed");
            state.counters["answer_MB"] = static_cast<double>(size) / 1e6;
            state.counters["peak_MiB"] = console.memory_mib("VmHWM");
            state.counters["rss_MiB"] = console.memory_mib("VmRSS");
        }
        {
            // A stop sent while the first history request of a new console
            // is being answered.
            Console console(data);
            if (!console.ready()) {
                state.SkipWithError("the console did not start");
                return;
            }
            std::atomic<bool> history_done{false};
            auto history = std::async(std::launch::async, [&] {
                Console::history();
                history_done = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the request is on its way
            const bool under_way = !history_done;
            const auto t0 = SteadyClock::now();
            const int status = console.stop();
            state.counters["stop_ms"] = seconds_since(t0) * 1000.0;
            state.counters["stop_during_history"] = under_way && !history_done ? 1 : 0;
            if (status != 200 && status != 400) state.SkipWithError("the stop failed");
            history.get();
        }
    }
    state.counters["trail_MB"] = static_cast<double>(data.trail_bytes()) / 1e6;
}
BENCHMARK(BM_History)
    ->ArgName("records")
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: unshare needs a process of one thread.
    const bool private_net = qv::testing::enter_private_network();
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("network", private_net ? "private namespace" : "shared (port 8765 must be free)");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
