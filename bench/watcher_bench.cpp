// The watcher process end to end, on a scene folder: the time from a quote
// line landing in the scene's chat file to the reply appearing in its sent
// file, less the fixed pauses on that road (the 1-second pause before every
// send and the sender's pause between paste and Enter); and the idle
// watcher's resident memory and CPU. Runs the real `quorvale --run-profile`
// as a child process (Linux), with its data folder in a temporary folder.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const SCENE = R"({
  "messenger": {"title": "[채권] Harnvik", "process": "DEzavMessenger.exe", "is_32bit": true,
                "class": "TChatRoomForm", "rect": [100, 80, 900, 780],
                "chat_pane": {"class": "TJvRichEdit", "rect": [110, 120, 890, 620]},
                "input": {"class": "TRichEdit", "rect": [110, 630, 890, 770]}},
  "target": {"title": "제목 없음 - 메모장", "process": "notepad.exe", "class": "Notepad",
             "rect": [950, 80, 1550, 680], "edit": {"class": "Edit", "rect": [958, 130, 1542, 672]}}
})";

// The fixed pauses between a quote and its Enter: the pause before every
// send and the sender's pause after pasting.
const double FIXED_PAUSES = qv::app::DEFAULTS.perf_pad_seconds + qv::app::DEFAULTS.send_paste_pause_seconds;

// A watcher child process in loop mode on its own scene and data folder.
class Watcher {
public:
    Watcher() {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("qv_bench_watcher_" + std::to_string(rd()));
        fs::create_directories(root_ / "scene");
        qv::atomic_write_text(root_ / "scene" / "scene.json", SCENE);
        std::string chat;
        for (int i = 0; i < 200; ++i) chat += "A증권 김대리 (9:01:" + std::to_string(10 + i % 50) + ") : 안녕하세요 " + std::to_string(i) + "\n";
        qv::atomic_write_text(root_ / "scene" / "chat.txt", chat);
        vars_ = {{"LOCALAPPDATA", qv::path_text(root_ / "local")},
                 {"HOME", qv::path_text(root_ / "home")},
                 {"XDG_CONFIG_HOME", qv::path_text(root_ / "config")},
                 {"QUORVALE_SCENE", qv::path_text(root_ / "scene")}};
        for (const auto& [k, v] : vars_) env_.set(k, v);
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
            p.dezav_chat_title = "[채권] Harnvik";
            p.send_chat_title = "메모장";
            p.sent_after = "loop";
            qv::app::save_profile_raw(p);
            qv::app::MachineCalibration machine;
            machine.machine_id = "bench";
            qv::app::save_machine(machine);
        }
        spawn();
        // WATCHING is published before the first look at the chat; the first
        // heartbeat after it (a new status file) shows the watcher polling.
        const fs::path status_file = root_ / "local" / "Quorvale" / "runtime_status.json";
        ino_t first = 0;
        wait_until(
            [&] {
                struct stat st;
                if (state() != "WATCHING" || ::stat(status_file.c_str(), &st) != 0) return false;
                if (first == 0) first = st.st_ino;
                return st.st_ino != first;
            },
            30.0);
    }
    ~Watcher() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    pid_t pid() const { return pid_; }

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
        const fs::path sent = root_ / "scene" / "sent.txt";
        const auto before = file_size(sent);
        auto two = [](int v) { return (v < 10 ? "0" : "") + std::to_string(v); };
        const std::string line = "B은행 박과장 (" + std::to_string(10 + n / 3600) + ":" + two(n / 60 % 60) + ":" +
                                 two(n % 60) + ") : 26-5 " + std::to_string(10 + n % 80) + "+";
        const auto t0 = Clock::now();
        qv::append_line(root_ / "scene" / "chat.txt", line);
        while (file_size(sent) == before) {
            if (Clock::now() - t0 > std::chrono::seconds(30)) return -1.0;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        // Lines on screen when the watcher goes back to watching count as
        // seen: post the next quote only after that.
        const std::string quoted = "26-5 " + std::to_string(10 + n % 80) + "+";
        wait_until([&] { return state() == "WATCHING" && last_quote() == quoted; }, 30.0);
        return seconds;
    }

    // CPU seconds the process has used so far.
    double cpu_seconds() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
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
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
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
    template <class F>
    static void wait_until(F done, double seconds) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (!done() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void spawn() {
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        for (const auto& [k, v] : vars_) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string program = QV_PROGRAM, flag = "--run-profile";
        char* argv[] = {program.data(), flag.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    fs::path root_;
    std::vector<std::pair<std::string, std::string>> vars_;
    qv::MapEnv env_;
    pid_t pid_ = -1;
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
