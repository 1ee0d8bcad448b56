// Child processes on Linux.
//
// Spawning: fork and exec from one long-lived thread of this object. Between
// fork and exec the child makes only async-signal-safe calls (the console is
// multi-threaded, and another thread may hold any lock at the fork): it asks
// for SIGKILL when its parent thread ends (PR_SET_PDEATHSIG), restores the
// default signal dispositions and an empty signal mask (both survive exec,
// and the console ignores SIGPIPE), changes folder, marks every descriptor
// above the standard streams close-on-exec and execs. A failed exec reports
// its errno through a close-on-exec pipe, so spawn() fails in the caller as
// a missing executable does on Windows.
//
// Why one thread: the death signal fires when the thread that forked ends,
// not the process. Request threads and timers come and go; the spawner thread
// lives as long as this object, which the console keeps for its whole life.
// When the console dies in any way, its children receive SIGKILL, which is
// what the job object with kill-on-close does on Windows.
//
// Reaping: every child stays a zombie until waited for, and a zombie still
// answers kill(pid, 0). The state of each child is therefore settled with
// waitpid(pid, WNOHANG) under the lock, at every question and once a second
// while children run, and a reaped child is remembered as ended. Its id is never signalled again after reaping, since the system may
// give that id to an unrelated process.

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/repr.h"
#include "platform/child_process.h"

extern char** environ;

namespace qv::platform {
namespace {

std::string errno_text(int err) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may not be in the buffer.
    const char* text = ::strerror_r(err, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("error ") + std::to_string(err);
}

std::optional<std::string> read_link(const std::string& path) {
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size() - 1);
    if (n <= 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

// The process state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), absent
// when there is no such process.
std::optional<char> proc_state(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    // The command name is in parentheses and may itself hold ")".
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
    return line[close + 2];
}

bool process_gone(std::uint32_t pid) {
    auto state = proc_state(pid);
    return !state || *state == 'Z' || *state == 'X';
}

// The async-signal-safe part of the child after fork. Never returns.
[[noreturn]] void exec_child(pid_t parent, const char* dir, const char* exe, char* const* argv, int report_fd) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);

    struct sigaction dfl;
    ::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for the reserved real-time signals
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int err = 0;
    if (dir && *dir && ::chdir(dir) != 0) {
        err = errno;
    } else {
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            struct rlimit limit;
            long top = (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
                           ? static_cast<long>(limit.rlim_cur)
                           : 65536;
            for (long fd = 3; fd < top; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        }
        ::execve(exe, argv, environ);
        err = errno;
    }
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

class PosixChildProcessApi final : public ChildProcessApi {
public:
    PosixChildProcessApi() : spawner_([this] { spawner_loop(); }) {}

    ~PosixChildProcessApi() override {
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            quit_ = true;
        }
        queue_cv_.notify_all();
        spawner_.join();
    }

    std::string own_executable() override {
        return read_link("/proc/self/exe").value_or(std::string());
    }

    std::uint32_t spawn(const ChildSpec& spec) override {
        auto task = std::make_shared<std::packaged_task<std::uint32_t()>>([this, spec] { return fork_exec(spec); });
        auto result = task->get_future();
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            queue_.emplace_back([task] { (*task)(); });
        }
        queue_cv_.notify_all();
        return result.get();
    }

    ChildState child_state(std::uint32_t pid) override {
        std::lock_guard<std::mutex> lock(children_mutex_);
        auto it = children_.find(static_cast<pid_t>(pid));
        if (it == children_.end()) return ChildState::NotChild;
        return settle(it) ? ChildState::Exited : ChildState::Running;
    }

    std::optional<ChildExit> child_exit(std::uint32_t pid) override {
        std::lock_guard<std::mutex> lock(children_mutex_);
        auto it = children_.find(static_cast<pid_t>(pid));
        if (it == children_.end() || !settle(it) || !it->second.status) return std::nullopt;
        const int status = *it->second.status;
        if (WIFSIGNALED(status)) return ChildExit{true, WTERMSIG(status)};
        if (WIFEXITED(status)) return ChildExit{false, WEXITSTATUS(status)};
        return std::nullopt;
    }

    std::optional<std::string> process_executable(std::uint32_t pid) override {
        if (!readable_live(pid)) return std::nullopt;
        return read_link("/proc/" + std::to_string(pid) + "/exe");
    }

    std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }

    std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid) override {
        if (!readable_live(pid)) return std::nullopt;
        // The arguments, each ended by a NUL byte.
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        if (!in) return std::nullopt;
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (raw.empty()) return std::nullopt;  // a kernel thread, or a process that is ending
        std::vector<std::string> args;
        std::size_t start = 0;
        while (start < raw.size()) {
            std::size_t end = raw.find('\0', start);
            if (end == std::string::npos) end = raw.size();
            args.push_back(raw.substr(start, end - start));
            start = end + 1;
        }
        return args;
    }

    std::optional<double> process_creation_time(std::uint32_t) override { return std::nullopt; }

    void terminate(std::uint32_t pid) override { send_signal(pid, SIGTERM, "SIGTERM"); }

    void kill(std::uint32_t pid) override { send_signal(pid, SIGKILL, "SIGKILL"); }

    bool wait_exit(std::uint32_t pid, double timeout_seconds) override {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
        for (;;) {
            if (ended(pid)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    Handle create_kill_on_close_job() override {
        // Children are bound to the console's life at spawn; the group is a token.
        return 1;
    }

    void assign_to_job(Handle job, std::uint32_t pid) override {
        if (job == 0) throw PlatformError("AssignProcessToJobObject failed: no job");
        if (child_state(pid) != ChildState::Running)
            throw PlatformError("AssignProcessToJobObject failed: pid " + std::to_string(pid) +
                                " is not a running child of this process");
    }

private:
    struct Child {
        bool exited = false;
        std::optional<int> status;  // the wait status, once reaped here
    };

    // Whether a process with that id runs now, so that its /proc entry may
    // be read (a child that has just ended is reaped first).
    bool readable_live(std::uint32_t pid) {
        if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
        {
            std::lock_guard<std::mutex> lock(children_mutex_);
            auto it = children_.find(static_cast<pid_t>(pid));
            // A reaped child's id may belong to anyone now; it is read afresh below.
            if (it != children_.end() && !it->second.exited && settle(it)) return false;
        }
        return !process_gone(pid);
    }

    // Reaps the child when it has ended; true when it has. Caller holds the lock.
    bool settle(std::map<pid_t, Child>::iterator it) {
        if (it->second.exited) return true;
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(it->first, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == it->first) {
            it->second.exited = true;
            it->second.status = status;
        } else if (r < 0 && errno == ECHILD) {
            it->second.exited = true;
        }
        return it->second.exited;
    }

    bool ended(std::uint32_t pid) {
        {
            std::lock_guard<std::mutex> lock(children_mutex_);
            auto it = children_.find(static_cast<pid_t>(pid));
            if (it != children_.end()) return settle(it);
        }
        return process_gone(pid);
    }

    void send_signal(std::uint32_t pid, int sig, const char* name) {
        if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX))
            throw PlatformError(std::string("kill(") + name + ") failed: invalid pid " + std::to_string(pid));
        std::lock_guard<std::mutex> lock(children_mutex_);
        auto it = children_.find(static_cast<pid_t>(pid));
        // An ended child is never signalled: once reaped, its id is free for reuse.
        if (it != children_.end() && settle(it)) return;
        if (::kill(static_cast<pid_t>(pid), sig) != 0) {
            int err = errno;
            if (err == ESRCH) return;  // it has ended already
            throw PlatformError(std::string("kill(") + name + ") failed: " + errno_text(err), err);
        }
    }

    std::uint32_t fork_exec(const ChildSpec& spec) {
        // Everything the child needs is prepared before the fork.
        std::vector<std::string> args;
        args.push_back(spec.executable);
        args.insert(args.end(), spec.arguments.begin(), spec.arguments.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            int err = errno;
            throw OSError("Failed to start " + quoted(spec.executable) + ": " + errno_text(err), err);
        }
        pid_t parent = ::getpid();
        pid_t pid;
        int fork_err = 0;
        {
            // Hold the table lock across the fork so that no reaper can miss the new child.
            std::lock_guard<std::mutex> lock(children_mutex_);
            pid = ::fork();
            fork_err = errno;
            if (pid == 0) exec_child(parent, spec.working_dir.c_str(), spec.executable.c_str(), argv.data(), fds[1]);
            if (pid > 0) children_[pid] = Child{};
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            throw OSError("Failed to start " + quoted(spec.executable) + ": " + errno_text(fork_err), fork_err);
        }
        int child_err = 0;
        ssize_t n;
        do {
            n = ::read(fds[0], &child_err, sizeof child_err);
        } while (n < 0 && errno == EINTR);
        ::close(fds[0]);
        if (n == static_cast<ssize_t>(sizeof child_err)) {
            // The exec failed: reap the child now, it ends with 127.
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            {
                std::lock_guard<std::mutex> lock(children_mutex_);
                children_[pid].exited = true;
                children_[pid].status = status;
            }
            std::string message = errno_text(child_err) + ": " + quoted(spec.executable);
            if (child_err == ENOENT) throw FileNotFoundError(message, child_err);
            throw OSError(message, child_err);
        }
        return static_cast<std::uint32_t>(pid);
    }

    // Reaps every child that has ended; true while any still runs.
    bool reap_ended() {
        std::lock_guard<std::mutex> lock(children_mutex_);
        bool any_running = false;
        for (auto it = children_.begin(); it != children_.end(); ++it) any_running = !settle(it) || any_running;
        return any_running;
    }

    void spawner_loop() {
        bool watch = false;
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(queue_mutex_);
                auto ready = [this] { return quit_ || !queue_.empty(); };
                // While children run, wake once a second to reap those that
                // ended, so that none lingers as a zombie between questions.
                if (watch) {
                    queue_cv_.wait_for(lock, std::chrono::seconds(1), ready);
                } else {
                    queue_cv_.wait(lock, ready);
                }
                if (quit_ && queue_.empty()) return;
                if (!queue_.empty()) {
                    job = std::move(queue_.front());
                    queue_.pop_front();
                }
            }
            if (job) job();  // a packaged task: its errors travel through the future
            watch = reap_ended();
        }
    }

    std::mutex children_mutex_;
    std::map<pid_t, Child> children_;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<std::function<void()>> queue_;
    bool quit_ = false;
    std::thread spawner_;  // last: started once everything above exists
};

}  // namespace

std::unique_ptr<ChildProcessApi> make_system_child_process_api() {
    return std::make_unique<PosixChildProcessApi>();
}

}  // namespace qv::platform
