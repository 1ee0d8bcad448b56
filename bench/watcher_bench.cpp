// The watcher process end to end, on a scene folder: the time from a quote
// line landing in the scene's chat file to the reply appearing in its sent
// file, less the fixed pauses on that road (the 1-second pause before every
// send and the sender's pause between paste and Enter); and the idle
// watcher's resident memory and CPU. Runs the real `quorvale --run-profile`
// as a child process (Linux), with its data folder in a temporary folder.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/records/defaults.h"
#include "app/records/deploy.h"
#include "app/records/machine.h"
#include "app/records/profile.h"
#include "app/records/profile_store.h"
#include "app/records/runtime_status.h"
#include "base/env.h"
#include "base/files.h"
#include "support/program_scene.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The fixed pauses between a quote and its Enter: the pause before every
// send and the sender's pause after pasting.
const double FIXED_PAUSES = qv::app::DEFAULTS.perf_pad_seconds + qv::app::DEFAULTS.send_paste_pause_seconds;

// A watcher child process in loop mode on its own scene and data folder.
class Watcher {
public:
    Watcher() : scene_(private_root(), quiet_chat()) {
        scene_.apply(env_);
        {
            qv::app::ScopedRecordsEnv guard(env_);
            qv::app::TraderProfile p;
            p.profile_name = "bench";
            p.mode = 2;
            p.instrument = "26-5";
            p.looking_for = "BID";
            p.decision = "level";
            p.level_range = true;
            p.level_lo = "00";
            p.level_hi = "99";
            p.dezav_chat_title = qv::testing::SCENE_ROOM_TITLE;
            p.send_chat_title = "메모장";
            p.sent_after = "loop";
            qv::app::save_profile_raw(p);
            qv::app::MachineCalibration machine;
            machine.machine_id = "bench";
            qv::app::save_machine(machine);
        }
        child_.start(QV_PROGRAM, {"--run-profile"}, scene_.vars());
        qv::testing::PollingProbe polling(scene_.status_file());
        qv::testing::eventually([&] { return polling(state() == "WATCHING"); }, 30.0, std::chrono::milliseconds(10));
    }
    ~Watcher() {
        child_.kill();
        std::error_code ec;
        fs::remove_all(scene_.root(), ec);
    }

    pid_t pid() const { return child_.pid(); }

    std::string state() {
        qv::app::ScopedRecordsEnv guard(env_);
        const auto st = qv::app::read_runtime_status().state;
        return st.is_string() ? st.get<std::string>() : "";
    }

    std::string last_quote() {
        qv::app::ScopedRecordsEnv guard(env_);
        const auto q = qv::app::read_runtime_status().last_quote;
        return q.is_string() ? q.get<std::string>() : "";
    }

    // Posts one quote; returns the seconds until its reply is in the sent file.
    double quote_to_reply(int n) {
        const fs::path sent = scene_.sent_file();
        const auto before = file_size(sent);
        auto two = [](int v) { return (v < 10 ? "0" : "") + std::to_string(v); };
        const std::string line = "B은행 박과장 (" + std::to_string(10 + n / 3600) + ":" + two(n / 60 % 60) + ":" +
                                 two(n % 60) + ") : 26-5 " + std::to_string(10 + n % 80) + "+";
        const auto t0 = Clock::now();
        scene_.post(line);
        while (file_size(sent) == before) {
            if (Clock::now() - t0 > std::chrono::seconds(30)) return -1.0;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        // Lines on screen when the watcher goes back to watching count as
        // seen: post the next quote only after that.
        const std::string quoted = "26-5 " + std::to_string(10 + n % 80) + "+";
        qv::testing::eventually([&] { return state() == "WATCHING" && last_quote() == quoted; }, 30.0,
                                std::chrono::milliseconds(10));
        return seconds;
    }

    // CPU seconds the process has used so far.
    double cpu_seconds() const {
        std::ifstream in("/proc/" + std::to_string(pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string f;
        long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) utime = std::atoll(f.c_str());
            if (i == 15) stime = std::atoll(f.c_str());
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    // A "Vm..." figure of /proc/<pid>/status in kB.
    double status_kb(const std::string& key) const {
        std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1);
        }
        return 0.0;
    }

private:
    static long long file_size(const fs::path& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    }
    static fs::path private_root() {
        std::random_device rd;
        return fs::temp_directory_path() / ("qv_bench_watcher_" + std::to_string(rd()));
    }
    // A quiet chat of 200 lines.
    static std::string quiet_chat() {
        std::string chat;
        for (int i = 0; i < 200; ++i) {
            chat += "A증권 김대리 (9:01:" + std::to_string(10 + i % 50) + ") : 안녕하세요 " + std::to_string(i) + "\n";
        }
        return chat;
    }

    qv::testing::ProgramScene scene_;
    qv::MapEnv env_;
    qv::testing::ProgramChild child_;
};

// One iteration: one quote answered. The reported time is the watcher's own
// part: the wait for its next poll (0 to 100 ms), reading, deciding and
// sending, without the fixed pauses.
void BM_QuoteToReply(benchmark::State& state) {
    Watcher watcher;
    if (watcher.state() != "WATCHING") {
        state.SkipWithError("the watcher did not start");
        return;
    }
    std::vector<double> latencies;
    std::mt19937 rng(20261217);
    std::uniform_int_distribution<int> phase_us(0, 100000);
    int n = 0;
    for (auto _ : state) {
        // A quote lands at any point of the watcher's poll cycle.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::microseconds(phase_us(rng)));
        state.ResumeTiming();
        const double seconds = watcher.quote_to_reply(n++);
        if (seconds < 0) {
            state.SkipWithError("no reply within 30 s");
            return;
        }
        const double own = std::max(0.0, seconds - FIXED_PAUSES);
        latencies.push_back(own);
        state.SetIterationTime(own);
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_ms"] = latencies[latencies.size() / 2] * 1000.0;
    state.counters["max_ms"] = latencies.back() * 1000.0;
    state.counters["rss_kb"] = watcher.status_kb("VmRSS");
}
BENCHMARK(BM_QuoteToReply)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

// The idle watcher: polling a quiet chat of 200 lines every 100 ms.
void BM_IdleWatcher(benchmark::State& state) {
    Watcher watcher;
    if (watcher.state() != "WATCHING") {
        state.SkipWithError("the watcher did not start");
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past start-up
    double cpu_share = 0.0;
    for (auto _ : state) {
        const double cpu0 = watcher.cpu_seconds();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        cpu_share = (watcher.cpu_seconds() - cpu0) / wall;
    }
    state.counters["cpu_percent"] = cpu_share * 100.0;
    state.counters["rss_kb"] = watcher.status_kb("VmRSS");
    state.counters["peak_rss_kb"] = watcher.status_kb("VmHWM");
}
BENCHMARK(BM_IdleWatcher)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
