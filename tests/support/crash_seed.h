#pragma once
// The seed of a kill test's random moments: the value of QV_CRASH_SEED when
// it is set, to replay a failure, else a fresh one. Printed either way, and
// recorded as the test's "seed" property, so that every run can be replayed.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace qv::testing {

inline std::uint32_t crash_seed() {
    std::uint32_t seed = 0;
    const char* given = std::getenv("QV_CRASH_SEED");
    if (given != nullptr && *given != '\0') {
        seed = static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
    } else {
        seed = std::random_device{}();
    }
    std::printf("random seed %u (replay with QV_CRASH_SEED=%u)\n", seed, seed);
    std::fflush(stdout);
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

}  // namespace qv::testing
