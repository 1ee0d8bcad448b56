#pragma once
// A session whose end a unit test announces. watcher() is the factory handed
// to the code under test; end_session() calls the handler of the running
// watch on the calling thread, as Windows calls the hidden window's
// procedure, and returns once the handler has returned. Ending a watch waits
// for a handler still running, as the real watch joins its thread.

#include <condition_variable>
#include <mutex>

#include "platform/session_end.h"

namespace qv::platform::sim {

class SimSessionEnd {
public:
    SimSessionEnd() = default;
    SimSessionEnd(const SimSessionEnd&) = delete;
    SimSessionEnd& operator=(const SimSessionEnd&) = delete;

    WatchSessionEnd watcher();
    // False when no watch was running (nothing was told).
    bool end_session();
    bool watching();
    // Watches started so far.
    int watches();

private:
    class Watch;
    void end_watch();

    std::mutex mutex_;
    std::condition_variable idle_;
    SessionEndHandler handler_;
    bool running_ = false;  // a watch exists
    bool in_handler_ = false;
    int watches_ = 0;
};

}  // namespace qv::platform::sim
