#pragma once
// Child processes of this program and the questions the console asks about a
// process by its id: is it still running, which executable does it run, end
// it. The console starts the watcher through this interface and keeps it in
// a kill-on-close group, so that the watcher never outlives the console.
//
// Forms: the real one of each system (posix/ on Linux, win32/ on Windows) and
// a scripted one for unit tests (sim/sim_child_process.h). One object serves a
// whole console process; its methods may be called from several threads.
//
// What "ours" means: a child is a process that this object spawned. For its
// own children the object keeps what it needs to know their fate for sure
// (the process handle on Windows; the reaped exit on Linux), so an id that the
// system has handed to another process since is never taken for the child.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace qv::platform {

struct ChildSpec {
    std::string executable;              // full path of the program to run (UTF-8)
    std::vector<std::string> arguments;  // after the program name
    std::string working_dir;             // UTF-8; empty keeps the current folder
};

enum class ChildState {
    Running,  // a child of this object that has not ended
    Exited,   // a child of this object that has ended (reaped where that applies)
    NotChild, // this object never started a process with that id
};

// How a child ended: its exit code, or (POSIX only) the signal that ended it.
struct ChildExit {
    bool signaled = false;
    // The exit code (on Windows the full 32-bit code, as an unsigned value
    // in a long long) or, when signaled, the signal's number.
    long long value = 0;

    bool operator==(const ChildExit&) const = default;
};

class ChildProcessApi {
public:
    virtual ~ChildProcessApi() = default;

    // The full path of this program's own executable, links resolved (UTF-8).
    virtual std::string own_executable() = 0;

    // Starts a child process: no console window, the standard streams
    // inherited, no other descriptor or handle inherited. Returns its id.
    // Throws qv::FileNotFoundError when the executable does not exist and
    // qv::OSError for any other failure to start it.
    virtual std::uint32_t spawn(const ChildSpec& spec) = 0;

    // The fate of a process this object started. Never throws.
    virtual ChildState child_state(std::uint32_t pid) = 0;
    // How a process this object started has ended; absent while it runs,
    // when this object never started it, or when the system did not tell.
    // Never throws.
    virtual std::optional<ChildExit> child_exit(std::uint32_t pid) = 0;

    // The id of the process this object lives in.
    virtual std::uint32_t own_pid() = 0;

    // The full path of the executable a live process runs (UTF-8); absent
    // when no process has that id, it has ended, or its image cannot be read.
    // Never throws.
    virtual std::optional<std::string> process_executable(std::uint32_t pid) = 0;
    // The command line of a live process as its arguments, the program's
    // name first (UTF-8); absent as for process_executable, or when the
    // command line cannot be read. Never throws.
    virtual std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid) = 0;
    // When a live process was created, in seconds since the Unix epoch;
    // absent when that is not known (on Linux always: ids are not reused
    // soon there). Never throws.
    virtual std::optional<double> process_creation_time(std::uint32_t pid) = 0;

    // Asks the process to end (SIGTERM; TerminateProcess on Windows).
    // Throws PlatformError naming the failed call.
    virtual void terminate(std::uint32_t pid) = 0;
    // Waits up to timeout_seconds for the process to end; true once it has.
    // Throws PlatformError when the wait itself fails.
    virtual bool wait_exit(std::uint32_t pid, double timeout_seconds) = 0;
    // Ends the process at once (SIGKILL; TerminateProcess on Windows).
    // Throws PlatformError naming the failed call.
    virtual void kill(std::uint32_t pid) = 0;

    // The kill-on-close group. On Windows a job object with the
    // kill-on-job-close limit, never closed by the program: when the console
    // process ends, Windows kills every process in it. On Linux every child is
    // already bound to the console's life when it is spawned, and the group is
    // a token. Returns 0 when the system offers no such group; throws
    // PlatformError when creating or configuring it fails.
    virtual Handle create_kill_on_close_job() = 0;
    // Puts a process into the group. Throws PlatformError when that fails.
    virtual void assign_to_job(Handle job, std::uint32_t pid) = 0;
};

// The real form of the system the program is built for.
std::unique_ptr<ChildProcessApi> make_system_child_process_api();

}  // namespace qv::platform
