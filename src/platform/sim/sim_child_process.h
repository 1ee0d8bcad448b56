#pragma once
// A scripted process table for unit tests of code that starts, watches and
// ends child processes. Nothing is really started: spawn() adds an entry,
// and the test decides how each process behaves (ends at once, ends when a
// condition holds, ignores the terminate request) and which calls fail.
//
// Every call is counted under its name ("spawn", "child_state", "child_exit",
// "process_executable", "process_arguments", "process_creation_time",
// "terminate", "wait_exit", "kill",
// "create_kill_on_close_job", "assign_to_job") and kept in order in journal().

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace qv::platform::sim {

class SimChildProcess : public ChildProcessApi {
public:
    struct Proc {
        std::string executable;
        std::vector<std::string> arguments;  // after the program name
        std::string working_dir;
        std::optional<double> created_at;     // seconds since the Unix epoch
        bool child = false;              // spawned by this object
        bool running = true;
        bool ignores_terminate = false;  // survives terminate(), not kill()
        bool in_job = false;
        bool arguments_unreadable = false;
        // Asked on every question about the process: true ends it then.
        std::function<bool()> ends_when;
        // How it ended, as child_exit() tells it (absent: not told).
        std::optional<ChildExit> exit;
    };

    // This program's executable and this process's id.
    std::string own_exe = "/opt/quorvale/quorvale";
    std::uint32_t own_process_id = 4000;
    // The id the next process gets.
    std::uint32_t next_pid = 4100;

    // Behaviour of the children spawned from now on.
    bool children_exit_at_once = false;
    bool children_ignore_terminate = false;
    std::function<bool()> children_end_when;

    // Faults: spawn throws qv::OSError with this text (FileNotFoundError when
    // missing_executable is set); the job cannot be created (PlatformError),
    // is unavailable (0), or a process cannot be put into it; terminate,
    // wait_exit or kill throw PlatformError with this text.
    std::optional<std::string> spawn_error;
    bool missing_executable = false;
    bool job_create_fails = false;
    bool job_unavailable = false;
    bool job_assign_fails = false;
    std::optional<std::string> terminate_error;
    std::optional<std::string> wait_error;
    std::optional<std::string> kill_error;

    // A process this object did not start (another program, or a watcher of
    // an earlier console). Returns its id.
    std::uint32_t add_process(const std::string& executable, std::optional<std::uint32_t> pid = std::nullopt,
                              std::vector<std::string> arguments = {});
    // A watcher that is not a child of this object: this program with
    // "--run-profile", created at the given time when one is given.
    std::uint32_t add_watcher(std::uint32_t pid, std::optional<double> created_at = std::nullopt);
    // What reading a process's command line answers (nothing: unreadable).
    void set_arguments_unreadable(std::uint32_t pid);
    // The process ends now, as `how` tells (absent: the system does not tell).
    void end(std::uint32_t pid, std::optional<ChildExit> how = std::nullopt);

    bool running(std::uint32_t pid);
    std::optional<Proc> process(std::uint32_t pid);
    std::vector<ChildSpec> spawned();
    int calls(const std::string& name);
    std::vector<std::string> journal();
    // Job handles created so far.
    int jobs_created();

    // ChildProcessApi
    std::string own_executable() override;
    std::uint32_t own_pid() override;
    std::uint32_t spawn(const ChildSpec& spec) override;
    ChildState child_state(std::uint32_t pid) override;
    std::optional<ChildExit> child_exit(std::uint32_t pid) override;
    std::optional<std::string> process_executable(std::uint32_t pid) override;
    std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid) override;
    std::optional<double> process_creation_time(std::uint32_t pid) override;
    void terminate(std::uint32_t pid) override;
    bool wait_exit(std::uint32_t pid, double timeout_seconds) override;
    void kill(std::uint32_t pid) override;
    Handle create_kill_on_close_job() override;
    void assign_to_job(Handle job, std::uint32_t pid) override;

private:
    void enter(const std::string& name);
    // Applies ends_when; caller holds the lock.
    bool alive_locked(std::uint32_t pid);

    std::recursive_mutex mutex_;
    std::map<std::uint32_t, Proc> procs_;
    std::vector<ChildSpec> spawned_;
    std::vector<std::string> journal_;
    int jobs_ = 0;
};

}  // namespace qv::platform::sim
