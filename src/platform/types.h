#pragma once
// Values shared by every platform service: handles, rectangles, points and
// the error a failed Windows call raises.
//
// Handles of every kind (windows, processes) travel as integers: the numeric
// value of the Windows handle. 0 stands for "no handle". Addresses inside
// another process are 64-bit integers as well, whatever that process's own
// pointer width is.

#include <cstdint>
#include <string>

#include "base/errors.h"

namespace qv::platform {

using Handle = std::uint64_t;
using Address = std::uint64_t;

struct Rect {
    long left = 0;
    long top = 0;
    long right = 0;
    long bottom = 0;
    bool operator==(const Rect&) const = default;
};

struct Point {
    long x = 0;
    long y = 0;
    bool operator==(const Point&) const = default;
};

// A Windows call that failed in a way its caller sees as an error (the
// equivalent of a call layer that raises instead of returning a failure
// value). The message names the call, e.g. "GetWindowRect failed".
class PlatformError : public RuntimeError {
public:
    explicit PlatformError(const std::string& message, long error_code = 0)
        : RuntimeError(message), error_code_(error_code) {}
    long error_code() const noexcept { return error_code_; }

private:
    long error_code_;
};

}  // namespace qv::platform
