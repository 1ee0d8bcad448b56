#include "base/clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qv {

namespace {

using Steady = std::chrono::steady_clock;

#ifdef _WIN32
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif
// Sleep() ends on the system's timer tick (15.6 ms unless some program
// asked for finer ones); a high-resolution waitable timer ends within about
// half a millisecond without changing the tick for the whole machine. Wakes
// early by more than either can be late.
void sleep_before(Steady::time_point end) {
    const auto left = end - Steady::now();
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    const bool fine = timer != nullptr;
    if (!timer) timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    const auto margin = fine ? std::chrono::milliseconds(2) : std::chrono::milliseconds(16);
    const auto wait = left - margin;
    if (wait > Steady::duration::zero()) {
        if (timer) {
            LARGE_INTEGER due;
            due.QuadPart = -std::chrono::duration_cast<std::chrono::duration<long long, std::ratio<1, 10000000>>>(wait)
                                .count();  // relative, in 100 ns units
            if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
                WaitForSingleObject(timer, INFINITE);
            } else {
                std::this_thread::sleep_for(wait);
            }
        } else {
            std::this_thread::sleep_for(wait);
        }
    }
    if (timer) CloseHandle(timer);
}
#else
// A thread woken from a sleep runs some tenths of a millisecond after its
// time here (timer slack and the scheduler): wake a millisecond early.
void sleep_before(Steady::time_point end) {
    const auto wake = end - std::chrono::milliseconds(1);
    if (wake > Steady::now()) std::this_thread::sleep_until(wake);
}
#endif

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

bool Clock::wait_until(const std::function<bool()>& done, double timeout, double poll) {
    const double deadline = monotonic() + timeout;
    while (true) {
        if (done()) return true;
        const double left = deadline - monotonic();
        if (left <= 0) return false;
        sleep(std::min(poll, left));
    }
}

double SystemClock::monotonic() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double SystemClock::wall() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void SystemClock::sleep(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void SystemClock::sleep_exact(double seconds) {
    if (seconds <= 0) return;
    const auto end = Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
    sleep_before(end);
    while (Steady::now() < end) relax();
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

VirtualClock::VirtualClock(double wall_start, double monotonic_start)
    : wall_(wall_start), monotonic_(monotonic_start) {}

double VirtualClock::monotonic() {
    std::lock_guard<std::mutex> lock(mutex_);
    return monotonic_;
}

double VirtualClock::wall() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wall_;
}

void VirtualClock::sleep(double seconds) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++sleeps_;
        if (seconds > 0) {
            slept_ += seconds;
            wall_ += seconds;
            monotonic_ += seconds;
        }
        hook = hook_;
    }
    if (hook) hook();
}

void VirtualClock::advance(double seconds) {
    if (seconds <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    wall_ += seconds;
    monotonic_ += seconds;
}

void VirtualClock::set_wall(double epoch_seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    wall_ = epoch_seconds;
}

int VirtualClock::sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
}

double VirtualClock::slept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slept_;
}

void VirtualClock::on_sleep(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

namespace {

// UTC fields by calendar arithmetic: the Windows runtime's gmtime_s refuses
// times before 1970.
std::tm utc_fields(long long t) {
    const long long days = (t >= 0 ? t : t - 86399) / 86400;
    const long long secs = t - days * 86400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = yoe + era * 400 + (m <= 2);
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    static constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    std::tm tm{};
    tm.tm_year = static_cast<int>(y - 1900);
    tm.tm_mon = static_cast<int>(m - 1);
    tm.tm_mday = static_cast<int>(d);
    tm.tm_hour = static_cast<int>(secs / 3600);
    tm.tm_min = static_cast<int>(secs / 60 % 60);
    tm.tm_sec = static_cast<int>(secs % 60);
    tm.tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    tm.tm_yday = kDaysBefore[m - 1] + static_cast<int>(d) - 1 + (leap && m > 2 ? 1 : 0);
    return tm;
}

std::tm broken_down(double epoch_seconds, bool local) {
    const std::time_t t = static_cast<std::time_t>(std::floor(epoch_seconds));
    if (!local) return utc_fields(static_cast<long long>(t));
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

std::string format_tm(const std::tm& tm, const char* fmt) {
    char buf[256];
    const std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

long long as_utc_seconds(const std::tm& tm) {
    return days_from_civil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                           static_cast<unsigned>(tm.tm_mday)) *
               86400 +
           tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
}

std::string iso_with_offset(const std::tm& tm, long long offset_seconds) {
    std::string out = format_tm(tm, "%Y-%m-%dT%H:%M:%S");
    const char sign = offset_seconds < 0 ? '-' : '+';
    const long long a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, a / 3600, (a / 60) % 60);
    out += buf;
    if (a % 60 != 0) {
        std::snprintf(buf, sizeof buf, ":%02lld", a % 60);
        out += buf;
    }
    return out;
}

}  // namespace

std::string format_local_time(double epoch_seconds, const char* strftime_format) {
    return format_tm(broken_down(epoch_seconds, true), strftime_format);
}

std::string format_utc_time(double epoch_seconds, const char* strftime_format) {
    return format_tm(broken_down(epoch_seconds, false), strftime_format);
}

std::string iso_local(double epoch_seconds) {
    const std::tm tm = broken_down(epoch_seconds, true);
    const long long offset = as_utc_seconds(tm) - static_cast<long long>(std::floor(epoch_seconds));
    return iso_with_offset(tm, offset);
}

std::string iso_utc(double epoch_seconds) { return iso_with_offset(broken_down(epoch_seconds, false), 0); }

}  // namespace qv
