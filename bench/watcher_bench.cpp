// The watcher process end to end, on a scene folder: the time from a quote
// line landing in the scene's chat file to the reply appearing in its sent
// file, less the fixed pauses on that road (the 1-second pause before every
// send and the sender's pause between paste and Enter); our own part of it,
// from the watcher's read of the chat file that brought the quote to the
// write of the reply (inotify time stamps), without the wait for the poll;
// and the idle watcher's CPU time and wake-ups (schedstat), runtime-status
// rewrites and resident memory. Runs the real `quorvale --run-profile` as a
// child process (Linux), with its data folder in a temporary folder.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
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
#include "support/process_stats.h"
#include "support/program_scene.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The fixed pauses between a quote and its Enter: the pause before every
// send and the sender's pause after pasting.
const double FIXED_PAUSES = qv::app::DEFAULTS.perf_pad_seconds + qv::app::DEFAULTS.send_paste_pause_seconds;

// File events of the scene and data folders, stamped as they arrive: reads
// of the chat file, writes of the sent file, replaces of the runtime status.
// `prompt`: the reader never sleeps but asks again at once, so that its
// stamps do not carry this machine's lateness in waking a thread (a few
// tenths of a millisecond, more at times); it costs a core meanwhile.
class FileEvents {
public:
    enum Kind { ChatRead, SentWritten, StatusReplaced };
    struct Event {
        Clock::time_point at;
        Kind kind;
    };

    FileEvents(const fs::path& scene, const fs::path& data, bool prompt) : prompt_(prompt) {
        fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        scene_wd_ = ::inotify_add_watch(fd_, scene.c_str(), IN_ACCESS | IN_MODIFY);
        data_wd_ = ::inotify_add_watch(fd_, data.c_str(), IN_MOVED_TO);
        thread_ = std::thread([this] { run(); });
    }
    ~FileEvents() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    // The events from `from` on.
    std::vector<Event> since(Clock::time_point from) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Event> out;
        for (const auto& e : events_)
            if (e.at >= from) out.push_back(e);
        return out;
    }
    long long count(Kind kind, Clock::time_point from) {
        long long n = 0;
        for (const auto& e : since(from)) n += e.kind == kind;
        return n;
    }

private:
    void run() {
        alignas(inotify_event) char buf[8192];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, prompt_ ? 0 : 100) <= 0) continue;
            const auto now = Clock::now();
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            std::lock_guard<std::mutex> lock(mutex_);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                const std::string name = e->len ? e->name : "";
                if (e->wd == scene_wd_ && (e->mask & IN_ACCESS) && name == "chat.txt") {
                    events_.push_back({now, ChatRead});
                } else if (e->wd == scene_wd_ && (e->mask & IN_MODIFY) && name == "sent.txt") {
                    events_.push_back({now, SentWritten});
                } else if (e->wd == data_wd_ && name == "runtime_status.json") {
                    events_.push_back({now, StatusReplaced});
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

    int fd_ = -1, scene_wd_ = -1, data_wd_ = -1;
    const bool prompt_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Event> events_;
    std::thread thread_;
};

// min, median and max of a few figures.
struct Spread {
    double min = 0, median = 0, max = 0;
};
Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// A watcher child process in loop mode on its own scene and data folder.
class Watcher {
public:
    explicit Watcher(bool prompt_events = false) : scene_(private_root(), quiet_chat()) {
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
        events_ = std::make_unique<FileEvents>(scene_.chat_file().parent_path(), scene_.status_file().parent_path(),
                                               prompt_events);
        const char* chosen = std::getenv("QV_BENCH_PROGRAM");  // another build of the program
        child_.start(chosen ? chosen : QV_PROGRAM, {"--run-profile"}, scene_.vars());
        qv::testing::PollingProbe polling(scene_.status_file());
        qv::testing::eventually([&] { return polling(state() == "WATCHING"); }, 30.0, std::chrono::milliseconds(10));
    }
    ~Watcher() {
        child_.kill();
        events_.reset();
        std::error_code ec;
        fs::remove_all(scene_.root(), ec);
    }

    pid_t pid() const { return child_.pid(); }
    FileEvents& events() { return *events_; }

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

    // Posts one quote; returns the seconds until its reply is in the sent
    // file. `own`: the seconds from the watcher's first read of the chat file
    // after the post to the reply's write (-1 when the events are missing).
    double quote_to_reply(int n, double& own) {
        const fs::path sent = scene_.sent_file();
        const auto before = file_size(sent);
        auto two = [](int v) {  // not "0" + std::to_string(v): GCC 12 warns falsely at -O3
            char digits[16];
            std::snprintf(digits, sizeof digits, "%02d", v);
            return std::string(digits);
        };
        const std::string line = "B은행 박과장 (" + std::to_string(10 + n / 3600) + ":" + two(n / 60 % 60) + ":" +
                                 two(n % 60) + ") : 26-5 " + std::to_string(10 + n % 80) + "+";
        const auto t0 = Clock::now();
        scene_.post(line);
        while (file_size(sent) == before) {
            if (Clock::now() - t0 > std::chrono::seconds(30)) return -1.0;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        own = -1.0;
        // The events reach their reader a moment after the file changed.
        for (int tries = 0; own < 0 && tries < 100; ++tries) {
            std::optional<Clock::time_point> read_at;
            for (const auto& e : events_->since(t0)) {
                if (e.kind == FileEvents::ChatRead && !read_at) read_at = e.at;
                if (e.kind == FileEvents::SentWritten && read_at) {
                    own = std::chrono::duration<double>(e.at - *read_at).count();
                    break;
                }
            }
            if (own < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Lines on screen when the watcher goes back to watching count as
        // seen: post the next quote only after that.
        const std::string quoted = "26-5 " + std::to_string(10 + n % 80) + "+";
        qv::testing::eventually([&] { return state() == "WATCHING" && last_quote() == quoted; }, 30.0,
                                std::chrono::milliseconds(10));
        return seconds;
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
    std::unique_ptr<FileEvents> events_;
};

// How late this machine wakes a thread from the two fixed pauses, measured
// beside the quotes: a thread sleeps the same pauses in turn, for as long as
// it runs. That lateness is the system's: it is what a plain sleep would add
// to the span from the chat read to the reply's write, which the watcher's
// pauses avoid by ending on time.
class PauseLateness {
public:
    PauseLateness()
        : thread_([this] {
              const auto first = std::chrono::duration<double>(qv::app::DEFAULTS.perf_pad_seconds);
              const auto second = std::chrono::duration<double>(qv::app::DEFAULTS.send_paste_pause_seconds);
              while (!done_) {
                  const auto t0 = Clock::now();
                  std::this_thread::sleep_for(first);
                  std::this_thread::sleep_for(second);
                  const double late = std::chrono::duration<double>(Clock::now() - t0).count() - FIXED_PAUSES;
                  std::lock_guard<std::mutex> lock(mutex_);
                  late_.push_back(late);
              }
          }) {}
    ~PauseLateness() {
        done_ = true;
        thread_.join();
    }
    std::vector<double> samples() {
        std::lock_guard<std::mutex> lock(mutex_);
        return late_;
    }

private:
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::vector<double> late_;
    std::thread thread_;
};

// One iteration: one quote answered. The reported time is the wait for the
// next poll (0 to 100 ms), reading, deciding and sending, without the fixed
// pauses; own_p50_ms and own_max_ms leave out the wait for the poll too (from
// the watcher's read of the chat to its write of the reply). pause_late_p50_ms
// is how late the machine woke a plain sleeper from the same two pauses
// meanwhile.
void BM_QuoteToReply(benchmark::State& state) {
    Watcher watcher(/*prompt_events=*/true);
    if (watcher.state() != "WATCHING") {
        state.SkipWithError("the watcher did not start");
        return;
    }
    PauseLateness lateness;
    std::vector<double> latencies, own_times;
    std::mt19937 rng(20261217);
    std::uniform_int_distribution<int> phase_us(0, 100000);
    int n = 0;
    for (auto _ : state) {
        // A quote lands at any point of the watcher's poll cycle.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::microseconds(phase_us(rng)));
        state.ResumeTiming();
        double own = -1.0;
        const double seconds = watcher.quote_to_reply(n++, own);
        if (own >= 0) own_times.push_back(std::max(0.0, own - FIXED_PAUSES));
        if (seconds < 0) {
            state.SkipWithError("no reply within 30 s");
            return;
        }
        const double waited = std::max(0.0, seconds - FIXED_PAUSES);
        latencies.push_back(waited);
        state.SetIterationTime(waited);
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_ms"] = latencies[latencies.size() / 2] * 1000.0;
    state.counters["max_ms"] = latencies.back() * 1000.0;
    const Spread own_spread = spread(own_times);
    state.counters["own_p50_ms"] = own_spread.median * 1000.0;
    state.counters["own_max_ms"] = own_spread.max * 1000.0;
    state.counters["own_samples"] = static_cast<double>(own_times.size());
    const Spread late = spread(lateness.samples());
    state.counters["pause_late_p50_ms"] = late.median * 1000.0;
    state.counters["pause_late_max_ms"] = late.max * 1000.0;
    state.counters["rss_kb"] = watcher.status_kb("VmRSS");
}
BENCHMARK(BM_QuoteToReply)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

// The idle watcher: polling a quiet chat of 200 lines every 100 ms. Each
// iteration is one window (QV_BENCH_IDLE_SECONDS, 20 by default); the CPU
// share is the schedstat run time of all its threads over the window, given
// as min, median and max over the windows, with wake-ups (times a thread
// was put on a CPU) and runtime-status replaces per second.
void BM_IdleWatcher(benchmark::State& state) {
    Watcher watcher;
    if (watcher.state() != "WATCHING") {
        state.SkipWithError("the watcher did not start");
        return;
    }
    const char* window_env = std::getenv("QV_BENCH_IDLE_SECONDS");
    const double window = window_env ? std::atof(window_env) : 20.0;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past start-up
    std::vector<double> cpu, wakeups, rewrites;
    for (auto _ : state) {
        const auto s0 = qv::testing::sched_stat(watcher.pid());
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(window));
        const auto s1 = qv::testing::sched_stat(watcher.pid());
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        cpu.push_back((s1.cpu_seconds - s0.cpu_seconds) / wall * 100.0);
        wakeups.push_back(static_cast<double>(s1.runs - s0.runs) / wall);
        rewrites.push_back(static_cast<double>(watcher.events().count(FileEvents::StatusReplaced, t0)) / wall);
    }
    const Spread c = spread(cpu);
    state.counters["cpu_pct_min"] = c.min;
    state.counters["cpu_pct_median"] = c.median;
    state.counters["cpu_pct_max"] = c.max;
    state.counters["wakeups_per_s"] = spread(wakeups).median;
    state.counters["status_rewrites_per_s"] = spread(rewrites).median;
    state.counters["rss_kb"] = watcher.status_kb("VmRSS");
    state.counters["peak_rss_kb"] = watcher.status_kb("VmHWM");
}
BENCHMARK(BM_IdleWatcher)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
