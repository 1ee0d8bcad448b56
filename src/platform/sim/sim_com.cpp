#include "platform/sim/sim_com.h"

#include <atomic>

namespace qv::platform::sim {

namespace {

std::uint64_t thread_number() {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t mine = next.fetch_add(1);
    return mine;
}

// Only the threading bit of the flags names the apartment's kind.
std::uint32_t kind_of(std::uint32_t flags) { return flags & kCoinitApartmentThreaded; }

}  // namespace

HResult SimApartments::enter(std::uint32_t flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    Joined& j = threads_[thread_number()];
    if (j.count == 0) {
        j.flags = kind_of(flags);
        j.count = 1;
        return kS_OK;
    }
    if (j.flags != kind_of(flags)) return kRPC_E_CHANGED_MODE;
    ++j.count;
    return kS_FALSE;
}

void SimApartments::leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = threads_.find(thread_number());
    if (it == threads_.end()) return;
    if (--it->second.count <= 0) threads_.erase(it);
}

std::optional<std::uint32_t> SimApartments::kind() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = threads_.find(thread_number());
    if (it == threads_.end() || it->second.count == 0) return std::nullopt;
    return it->second.flags;
}

std::size_t SimApartments::threads_inside() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

}  // namespace qv::platform::sim
