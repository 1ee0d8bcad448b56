// The console under load, from outside: the real `quorvale --serve` as a
// child process on its fixed port, in a network namespace of the benchmark's
// own (so the port is free and the listen-queue overflow count is ours
// alone), with clients polling GET /api/status while a stand-in watcher
// rewrites the runtime status ten times a second.
//
// BM_StatusPolling/<clients>/<keep-alive>/<think ms>: every client sends its
// requests one after the other, pausing the think time between them, over
// one kept-open connection (keep-alive 1) or a new connection per request
// (0). Reported: latency p50 and p99 of every request, failed requests and
// the listen-queue overflows during the run (/proc/net/netstat).
// BM_OnePageOpen: one client polling every second, as the page does; the
// console's CPU time from schedstat as a share of one core.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/records/deploy.h"
#include "app/records/runtime_status.h"
#include "base/env.h"
#include "serve_child.h"
#include "support/process_stats.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 8765;

// The console child with its own data folder, and the stand-in watcher.
class Console {
public:
    Console() {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("qv_bench_console_" + std::to_string(rd()));
        fs::create_directories(root_ / "local");
        fs::create_directories(root_ / "home");
        env_.set("LOCALAPPDATA", (root_ / "local").string());
        env_.set("HOME", (root_ / "home").string());
        write_status(0);

        pid_ = qv::bench::spawn_console(root_);
        ready_ = qv::bench::wait_until_serving(pid_, &Console::client, 30);
        writer_ = std::thread([this] {
            int n = 0;
            while (!stop_) {
                write_status(++n);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~Console() {
        stop_ = true;
        if (writer_.joinable()) writer_.join();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    bool ready() const { return ready_; }
    int pid() const { return pid_; }

    static httplib::Client client() {
        httplib::Client c("127.0.0.1", kPort);
        c.set_default_headers({{"Host", "localhost:8765"}});
        c.set_connection_timeout(30, 0);
        c.set_read_timeout(30, 0);
        return c;
    }

private:
    // A watcher's heartbeat record; the last action alternates so that the
    // file really changes.
    void write_status(int n) {
        qv::app::ScopedRecordsEnv guard(env_);
        qv::app::RuntimeStatus s;
        s.state = "WATCHING";
        s.instrument = "26-5";
        s.looking_for = "BID";
        s.last_quote = "26-5 51+";
        s.last_action = (n % 2) ? "(09:00:00) Start Successful" : "(09:00:01) Start Successful";
        qv::app::write_runtime_status(s);
    }

    fs::path root_;
    qv::MapEnv env_;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

Console* g_console = nullptr;

double percentile(std::vector<double>& v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * q))];
}

void BM_StatusPolling(benchmark::State& state) {
    if (!g_console || !g_console->ready()) {
        state.SkipWithError("the console did not start");
        return;
    }
    const int clients = static_cast<int>(state.range(0));
    const bool keep_alive = state.range(1) != 0;
    const auto think = std::chrono::milliseconds(state.range(2));
    // Enough requests for a p99, within a few seconds of think time.
    const int each = state.range(2) == 0 ? std::max(20, 500 / clients) : state.range(2) >= 1000 ? 5 : 20;

    std::vector<double> latencies;
    std::atomic<int> failed{0};
    long long overflows = 0;
    for (auto _ : state) {
        const long long overflows0 = qv::testing::listen_overflows();
        std::mutex mutex;
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&, i] {
                // Clients start spread over one think time, as pages do.
                if (think.count() > 0) std::this_thread::sleep_for(think * i / clients);
                std::vector<double> mine;
                httplib::Client c = Console::client();
                c.set_keep_alive(keep_alive);
                for (int k = 0; k < each; ++k) {
                    const auto t0 = Clock::now();
                    auto res = c.Get("/api/status");
                    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                    if (!res || res->status != 200) ++failed;
                    mine.push_back(ms);
                    if (think.count() > 0) std::this_thread::sleep_for(think);
                }
                std::lock_guard<std::mutex> lock(mutex);
                latencies.insert(latencies.end(), mine.begin(), mine.end());
            });
        }
        for (auto& t : threads) t.join();
        overflows = qv::testing::listen_overflows() - overflows0;
    }
    state.counters["p50_ms"] = percentile(latencies, 0.50);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["max_ms"] = latencies.empty() ? 0.0 : latencies.back();
    state.counters["requests"] = static_cast<double>(latencies.size());
    state.counters["failed"] = failed.load();
    state.counters["listen_overflows"] = static_cast<double>(overflows);
}
BENCHMARK(BM_StatusPolling)
    ->ArgNames({"clients", "keepalive", "think_ms"})
    ->ArgsProduct({{1, 10, 50}, {1, 0}, {0, 100}})
    ->Args({50, 1, 1000})
    ->Args({50, 0, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One page open: a kept-open connection polling every second. The console's
// CPU time over the window (schedstat, every thread) as a share of one core.
void BM_OnePageOpen(benchmark::State& state) {
    if (!g_console || !g_console->ready()) {
        state.SkipWithError("the console did not start");
        return;
    }
    const int seconds = static_cast<int>(state.range(0));
    double share = 0.0, wakeups = 0.0;
    for (auto _ : state) {
        httplib::Client c = Console::client();
        c.set_keep_alive(true);
        c.Get("/api/status");
        const auto s0 = qv::testing::sched_stat(g_console->pid());
        const auto t0 = Clock::now();
        for (int k = 0; k < seconds; ++k) {
            std::this_thread::sleep_until(t0 + std::chrono::seconds(k + 1));
            c.Get("/api/status");
        }
        const auto s1 = qv::testing::sched_stat(g_console->pid());
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        share = (s1.cpu_seconds - s0.cpu_seconds) / wall;
        wakeups = static_cast<double>(s1.runs - s0.runs) / wall;
    }
    state.counters["cpu_percent"] = share * 100.0;
    state.counters["wakeups_per_s"] = wakeups;
}
BENCHMARK(BM_OnePageOpen)->Arg(20)->ArgName("seconds")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: unshare needs a process of one thread.
    const bool private_net = qv::testing::enter_private_network();
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("network", private_net ? "private namespace" : "shared (port 8765 must be free)");
    Console console;
    g_console = &console;
    benchmark::RunSpecifiedBenchmarks();
    g_console = nullptr;
    benchmark::Shutdown();
    return 0;
}
