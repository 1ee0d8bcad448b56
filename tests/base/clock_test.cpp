#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(VirtualClock, SleepAdvancesBothClocksAtOnce) {
    qv::VirtualClock clock(1000.0, 5.0);
    clock.sleep(1.5);
    clock.sleep(0.0);
    clock.sleep(-3.0);
    EXPECT_DOUBLE_EQ(clock.wall(), 1001.5);
    EXPECT_DOUBLE_EQ(clock.monotonic(), 6.5);
    EXPECT_EQ(clock.sleeps(), 3);
    EXPECT_DOUBLE_EQ(clock.slept(), 1.5);

    clock.advance(2.0);
    clock.set_wall(50.0);
    EXPECT_DOUBLE_EQ(clock.wall(), 50.0);
    EXPECT_DOUBLE_EQ(clock.monotonic(), 8.5);
    EXPECT_DOUBLE_EQ(clock.slept(), 1.5);
}

TEST(VirtualClock, WaitUntilPollsUntilTheConditionOrTheTimeout) {
    qv::VirtualClock clock(0.0, 0.0);
    int polls_until_ready = 4;
    clock.on_sleep([&] { --polls_until_ready; });
    EXPECT_TRUE(clock.wait_until([&] { return polls_until_ready <= 0; }, 10.0, 0.2));
    EXPECT_EQ(clock.sleeps(), 4);
    EXPECT_NEAR(clock.monotonic(), 0.8, 1e-9);

    // Never true: it waits exactly the timeout (last pause cut short), then gives up.
    qv::VirtualClock idle(0.0, 0.0);
    EXPECT_FALSE(idle.wait_until([] { return false; }, 1.0, 0.3));
    EXPECT_NEAR(idle.monotonic(), 1.0, 1e-9);
    EXPECT_EQ(idle.sleeps(), 4);

    // Already true: no wait at all.
    qv::VirtualClock ready(0.0, 0.0);
    EXPECT_TRUE(ready.wait_until([] { return true; }, 1.0));
    EXPECT_EQ(ready.sleeps(), 0);
}

TEST(VirtualClock, SharedBetweenThreads) {
    qv::VirtualClock clock(0.0, 0.0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                clock.sleep(0.5);
                (void)clock.wall();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(clock.sleeps(), 8000);
    EXPECT_DOUBLE_EQ(clock.monotonic(), 4000.0);
    EXPECT_DOUBLE_EQ(clock.wall(), 4000.0);
}

TEST(SystemClock, ReadsTheRealClocks) {
    qv::Clock& clock = qv::system_clock();
    const double a = clock.monotonic();
    const double b = clock.monotonic();
    EXPECT_LE(a, b);
    EXPECT_NEAR(clock.wall(), static_cast<double>(std::time(nullptr)), 5.0);
}

// The fixed pauses on a reply's way out end on time: never before it, and
// a virtual clock counts them as the sleeps they are.
TEST(SystemClock, AnExactSleepNeverEndsEarly) {
    qv::Clock& clock = qv::system_clock();
    for (const double seconds : {0.0005, 0.002, 0.02}) {
        const auto start = std::chrono::steady_clock::now();
        clock.sleep_exact(seconds);
        EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), seconds);
    }
}

TEST(VirtualClock, AnExactSleepIsASleep) {
    qv::VirtualClock clock;
    clock.sleep_exact(1.5);
    EXPECT_EQ(clock.sleeps(), 1);
    EXPECT_DOUBLE_EQ(clock.slept(), 1.5);
}

class LocalTime : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    }
    void TearDown() override { use_zone(saved_ ? saved_->c_str() : nullptr); }
    // nullptr removes TZ, so the system zone applies again.
    static void use_zone(const char* tz) {
#ifdef _WIN32
        _putenv_s("TZ", tz ? tz : "");  // an empty value removes the variable
        _tzset();
#else
        if (tz) {
            setenv("TZ", tz, 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
#endif
    }
    std::optional<std::string> saved_;
};

TEST_F(LocalTime, IsoTextHasSecondsAndTheLocalOffset) {
    use_zone("KST-9");
    EXPECT_EQ(qv::iso_local(1767571387.999), "2026-01-05T09:03:07+09:00");  // fraction cut, not rounded
    EXPECT_EQ(qv::format_local_time(1767571387.5, "(%H:%M:%S)"), "(09:03:07)");
    EXPECT_EQ(qv::format_local_time(1767571387.5, "%Y-%m-%d %H:%M:%S"), "2026-01-05 09:03:07");

    use_zone("NST3:30");
    EXPECT_EQ(qv::iso_local(0.0), "1969-12-31T20:30:00-03:30");

    use_zone("UTC0");
    EXPECT_EQ(qv::iso_local(1767571387.0), "2026-01-05T00:03:07+00:00");
    EXPECT_EQ(qv::iso_utc(-0.5), "1969-12-31T23:59:59+00:00");
    EXPECT_EQ(qv::format_utc_time(86400.0 * 365, "%Y-%m-%d"), "1971-01-01");
}

TEST(UtcTime, CalendarFieldsAcrossCenturiesAndLeapDays) {
    struct Case {
        double epoch;
        const char* text;
    };
    const Case cases[] = {
        {-0.5, "1969-12-31 23:59:59 365 Wed"},
        {-2208988800.0, "1900-01-01 00:00:00 001 Mon"},
        {951782400.0, "2000-02-29 00:00:00 060 Tue"},
        {1767571387.0, "2026-01-05 00:03:07 005 Mon"},
        {4107542399.0, "2100-02-28 23:59:59 059 Sun"},
        {4107542400.0, "2100-03-01 00:00:00 060 Mon"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qv::format_utc_time(c.epoch, "%Y-%m-%d %H:%M:%S %j %a"), c.text) << c.epoch;
    }
}

}  // namespace
