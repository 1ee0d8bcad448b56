#pragma once
// The root error kinds. Every module's error type derives from one of these,
// so a handler of a general kind also catches the types derived from it.

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace qv {

// An error with a fixed message and, optionally, the lower error it was
// raised from.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message, std::exception_ptr cause = nullptr)
        : std::runtime_error(message), cause_(std::move(cause)) {}

    const std::string message() const { return what(); }
    const std::exception_ptr& cause() const noexcept { return cause_; }

private:
    std::exception_ptr cause_;
};

// A value that is not acceptable (bad input, bad configuration, failed conversion).
class ValueError : public Error {
public:
    using Error::Error;
};

// A failure while running (a system call failed, a peer misbehaved).
class RuntimeError : public Error {
public:
    using Error::Error;
};

// A failed operation on a file or other operating-system resource.
class OSError : public Error {
public:
    OSError(const std::string& message, int error_number = 0, std::exception_ptr cause = nullptr)
        : Error(message, std::move(cause)), errno_(error_number) {}
    int error_number() const noexcept { return errno_; }

private:
    int errno_;
};

class FileNotFoundError : public OSError {
public:
    using OSError::OSError;
};

class PermissionError : public OSError {
public:
    using OSError::OSError;
};

class TimeoutError : public OSError {
public:
    using OSError::OSError;
};

// A missing key or field. Its message is the quoted key ("'name'").
class KeyError : public Error {
public:
    using Error::Error;
};

}  // namespace qv
