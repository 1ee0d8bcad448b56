#pragma once
// The COM apartments of a simulated process, thread by thread. A thread joins
// an apartment with its first successful CoInitializeEx and holds one
// initialisation per successful call; asking for the other kind meanwhile
// answers RPC_E_CHANGED_MODE and changes nothing, as Windows does; the
// CoUninitialize that balances the last initialisation leaves the apartment.
//
// The simulated desktop (CoInitializeEx of the UI Automation reader) and the
// simulated Excel (the bridge's single-threaded apartment) share one, so that
// two parts of the program meeting on one thread see each other's apartment.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "platform/com.h"

namespace qv::platform::sim {

class SimApartments {
public:
    // CoInitializeEx(nullptr, flags) on the calling thread: S_OK when it
    // joins, S_FALSE when it is already in an apartment of that kind,
    // RPC_E_CHANGED_MODE when it is in the other kind.
    HResult enter(std::uint32_t flags);
    // CoUninitialize on the calling thread; nothing for a thread in none.
    void leave();
    // The kind (kCoinitMultithreaded / kCoinitApartmentThreaded) of the
    // calling thread's apartment; none when it is in no apartment.
    std::optional<std::uint32_t> kind() const;
    // How many threads are in an apartment now.
    std::size_t threads_inside() const;

private:
    struct Joined {
        std::uint32_t flags = 0;
        int count = 0;
    };
    mutable std::mutex mutex_;
    // By a number each thread draws once: thread ids are reused when a
    // thread ends, apartments are not.
    std::map<std::uint64_t, Joined> threads_;
};

}  // namespace qv::platform::sim
