#include "platform/sim/sim_child_process.h"

#include <algorithm>

namespace qv::platform::sim {

void SimChildProcess::enter(const std::string& name) { journal_.push_back(name); }

bool SimChildProcess::alive_locked(std::uint32_t pid) {
    auto it = procs_.find(pid);
    if (it == procs_.end() || !it->second.running) return false;
    if (it->second.ends_when && it->second.ends_when()) it->second.running = false;
    return it->second.running;
}

std::uint32_t SimChildProcess::add_process(const std::string& executable, std::optional<std::uint32_t> pid,
                                           std::vector<std::string> arguments) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::uint32_t id = pid.value_or(next_pid++);
    Proc p;
    p.executable = executable;
    p.arguments = std::move(arguments);
    procs_[id] = p;
    return id;
}

std::uint32_t SimChildProcess::add_watcher(std::uint32_t pid, std::optional<double> created_at) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    add_process(own_exe, pid, {"--run-profile"});
    procs_[pid].created_at = created_at;
    return pid;
}

void SimChildProcess::set_arguments_unreadable(std::uint32_t pid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = procs_.find(pid);
    if (it != procs_.end()) it->second.arguments_unreadable = true;
}

void SimChildProcess::end(std::uint32_t pid, std::optional<ChildExit> how) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = procs_.find(pid);
    if (it == procs_.end()) return;
    it->second.running = false;
    it->second.exit = how;
}

bool SimChildProcess::running(std::uint32_t pid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return alive_locked(pid);
}

std::optional<SimChildProcess::Proc> SimChildProcess::process(std::uint32_t pid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = procs_.find(pid);
    if (it == procs_.end()) return std::nullopt;
    return it->second;
}

std::vector<ChildSpec> SimChildProcess::spawned() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return spawned_;
}

int SimChildProcess::calls(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return static_cast<int>(std::count(journal_.begin(), journal_.end(), name));
}

std::vector<std::string> SimChildProcess::journal() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return journal_;
}

int SimChildProcess::jobs_created() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return jobs_;
}

std::string SimChildProcess::own_executable() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return own_exe;
}

std::uint32_t SimChildProcess::own_pid() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return own_process_id;
}

std::uint32_t SimChildProcess::spawn(const ChildSpec& spec) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    enter("spawn");
    if (missing_executable) throw FileNotFoundError("No such file or directory: " + spec.executable, 2);
    if (spawn_error) throw OSError(*spawn_error);
    std::uint32_t pid = next_pid++;
    Proc p;
    p.executable = spec.executable;
    p.arguments = spec.arguments;
    p.working_dir = spec.working_dir;
    p.child = true;
    p.running = !children_exit_at_once;
    p.ignores_terminate = children_ignore_terminate;
    p.ends_when = children_end_when;
    procs_[pid] = p;
    spawned_.push_back(spec);
    return pid;
}

ChildState SimChildProcess::child_state(std::uint32_t pid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    enter("child_state");
    auto it = procs_.find(pid);
    if (it == procs_.end() || !it->second.child) return ChildState::NotChild;
    return alive_locked(pid) ? ChildState::Running : ChildState::Exited;
}

std::optional<ChildExit> SimChildProcess::child_exit(std::uint32_t pid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    enter("child_exit");
    auto it = procs_.find(pid);
    if (it == procs_.end() || !it->second.child || alive_locked(pid)) return std::nullopt;
    return it->second.exit;
}

std::optional<std::string> SimChildProcess::process_executable(std::uint32_t pid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    enter("process_executable");
    if (!alive_locked(pid)) return std::nullopt;
    return procs_[pid].executable;
}

std::optional<std::vector<std::string>> SimChildProcess::process_arguments(std::uint32_t pid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    enter("process_arguments");
    if (!alive_locked(pid) || procs_[pid].arguments_unreadable) return std::nullopt;
    std::vector<std::string> args{procs_[pid].executable};
    args.insert(args.end(), procs_[pid].arguments.begin(), procs_[pid].arguments.end());
    return args;
}

std::optional<double> SimChildProcess::process_creation_time(std::uint32_t pid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    enter("process_creation_time");
    if (!alive_locked(pid)) return std::nullopt;
    return procs_[pid].created_at;
}

void SimChildProcess::terminate(std::uint32_t pid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    enter("terminate");
    if (terminate_error) throw PlatformError(*terminate_error);
    auto it = procs_.find(pid);
    if (it != procs_.end() && !it->second.ignores_terminate) it->second.running = false;
}

bool SimChildProcess::wait_exit(std::uint32_t pid, double) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    enter("wait_exit");
    if (wait_error) throw PlatformError(*wait_error);
    return !alive_locked(pid);
}

void SimChildProcess::kill(std::uint32_t pid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    enter("kill");
    if (kill_error) throw PlatformError(*kill_error);
    auto it = procs_.find(pid);
    if (it != procs_.end()) it->second.running = false;
}

Handle SimChildProcess::create_kill_on_close_job() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    enter("create_kill_on_close_job");
    if (job_create_fails) throw PlatformError("CreateJobObjectW failed", 5);
    if (job_unavailable) return 0;
    return static_cast<Handle>(0x700 + ++jobs_);
}

void SimChildProcess::assign_to_job(Handle job, std::uint32_t pid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    enter("assign_to_job");
    if (job_assign_fails || job == 0) throw PlatformError("AssignProcessToJobObject failed", 5);
    auto it = procs_.find(pid);
    if (it == procs_.end()) throw PlatformError("OpenProcess failed", 87);
    it->second.in_job = true;
}

}  // namespace qv::platform::sim
