#include "platform/sim/sim_session_end.h"

#include <stdexcept>

namespace qv::platform::sim {

class SimSessionEnd::Watch final : public SessionEndWatch {
public:
    explicit Watch(SimSessionEnd& owner) : owner_(owner) {}
    ~Watch() override { owner_.end_watch(); }

private:
    SimSessionEnd& owner_;
};

WatchSessionEnd SimSessionEnd::watcher() {
    return [this](SessionEndHandler on_end) -> std::unique_ptr<SessionEndWatch> {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) throw std::logic_error("a session-end watch is already running");
        running_ = true;
        handler_ = std::move(on_end);
        ++watches_;
        return std::make_unique<Watch>(*this);
    };
}

bool SimSessionEnd::end_session() {
    SessionEndHandler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return false;
        handler = handler_;
        in_handler_ = true;
    }
    try {
        if (handler) handler();
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        in_handler_ = false;
    }
    idle_.notify_all();
    return true;
}

bool SimSessionEnd::watching() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

int SimSessionEnd::watches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return watches_;
}

void SimSessionEnd::end_watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !in_handler_; });
    running_ = false;
    handler_ = nullptr;
}

}  // namespace qv::platform::sim
