#pragma once
// COM automation as a service: the apartment of the calling thread, the
// Running Object Table, the active object of a ProgID, and late-bound
// IDispatch calls by member name with VARIANT-like values.
//
// The Windows backend (win32/automation_win32.cpp) talks to the real COM
// runtime; the simulation (sim/sim_excel.h) stands in a scripted Excel.

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "platform/com.h"

namespace qv::platform {

// A failed automation call (a ComError of the COM layer). When the failure
// happened inside the server (DISP_E_EXCEPTION), the server's own source,
// description and error code come along as well. The text holds the
// system's message and the HRESULT in lower-case hex, then the server's part:
//   "Exception occurred. (0x80020009): Microsoft Excel: Unable to get the Range property (0x800a03ec)"
class AutomationError : public ComError {
public:
    AutomationError(long long hresult, std::string system_message, std::string description = {},
                    long long scode = 0, std::string source = {})
        : ComError(text_of(hresult, system_message, description, scode, source),
                   static_cast<HResult>(static_cast<std::uint32_t>(hresult & 0xFFFFFFFFll))),
          system_message_(std::move(system_message)),
          description_(std::move(description)),
          scode_(scode),
          source_(std::move(source)) {}

    const std::string& system_message() const noexcept { return system_message_; }
    const std::string& description() const noexcept { return description_; }
    long long scode() const noexcept { return scode_; }
    const std::string& source() const noexcept { return source_; }

    static std::string text_of(long long hresult, const std::string& system_message,
                               const std::string& description, long long scode, const std::string& source);

private:
    std::string system_message_;
    std::string description_;
    long long scode_;
    std::string source_;
};

// Eight lower-case hex digits of a code taken as unsigned 32 bits ("800a03ec").
inline std::string hresult_hex(long long code) {
    static const char digits[] = "0123456789abcdef";
    auto u = static_cast<std::uint32_t>(static_cast<unsigned long long>(code) & 0xFFFFFFFFull);
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i, u >>= 4) out[static_cast<std::size_t>(i)] = digits[u & 0xF];
    return out;
}

inline std::string AutomationError::text_of(long long hresult, const std::string& system_message,
                                     const std::string& description, long long scode, const std::string& source) {
    std::string text = system_message.empty() ? std::string("COM error") : system_message;
    text += " (0x" + hresult_hex(hresult) + ")";
    if (!description.empty() || !source.empty() || scode != 0) {
        text += ": ";
        if (!source.empty()) text += source + ": ";
        text += description.empty() ? std::string("no description") : description;
        if (scode != 0) text += " (0x" + hresult_hex(scode) + ")";
    }
    return text;
}

class Dispatch;
using DispatchPtr = std::shared_ptr<Dispatch>;

// VT_ERROR: an SCODE held as a value (Excel's error cells read as these).
struct ErrorCode {
    std::int32_t code = 0;
    friend bool operator==(const ErrorCode&, const ErrorCode&) = default;
};
// VT_DATE: an OLE automation date (days since 1899-12-30, fraction = time of day).
struct DateValue {
    double serial = 0.0;
    friend bool operator==(const DateValue&, const DateValue&) = default;
};
// VT_CY: a currency amount in ten-thousandths.
struct CurrencyValue {
    long long scaled = 0;
    friend bool operator==(const CurrencyValue&, const CurrencyValue&) = default;
};

// The values that cross an IDispatch call.
class Variant {
public:
    enum class Kind { Empty, Bool, Int, Double, Text, Error, Date, Currency, Dispatch };

    Variant() = default;
    Variant(bool b) : v_(b) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Variant(T i) : v_(static_cast<long long>(i)) {}
    Variant(double d) : v_(d) {}
    Variant(std::string s) : v_(std::move(s)) {}
    Variant(const char* s) : v_(std::string(s)) {}
    Variant(ErrorCode e) : v_(e) {}
    Variant(DateValue d) : v_(d) {}
    Variant(CurrencyValue c) : v_(c) {}
    Variant(DispatchPtr p) : v_(std::move(p)) {}

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_empty() const noexcept { return kind() == Kind::Empty; }

    // Accessors; each throws std::bad_variant_access for another kind.
    bool as_bool() const { return std::get<bool>(v_); }
    long long as_int() const { return std::get<long long>(v_); }
    double as_double() const { return std::get<double>(v_); }
    const std::string& as_text() const { return std::get<std::string>(v_); }
    ErrorCode as_error() const { return std::get<ErrorCode>(v_); }
    DateValue as_date() const { return std::get<DateValue>(v_); }
    CurrencyValue as_currency() const { return std::get<CurrencyValue>(v_); }
    const DispatchPtr& as_dispatch() const { return std::get<DispatchPtr>(v_); }

    friend bool operator==(const Variant&, const Variant&) = default;

private:
    std::variant<std::monostate, bool, long long, double, std::string, ErrorCode, DateValue, CurrencyValue,
                 DispatchPtr>
        v_;
};

// One late-bound automation object. An empty member name means the default
// member (DISPID_VALUE), so a collection called with an index gives an item:
// workbooks->call("", {1}).
class Dispatch {
public:
    enum class Invoke { PropertyGet, PropertyPut, Method };

    virtual ~Dispatch() = default;

    // Every access comes here. For PropertyPut the value is the last argument.
    // Failures throw ComError (AutomationError from the backends).
    virtual Variant invoke(Invoke how, const std::string& member, const std::vector<Variant>& args) = 0;

    Variant get(const std::string& member) { return invoke(Invoke::PropertyGet, member, {}); }
    Variant get(const std::string& member, const std::vector<Variant>& args) {
        return invoke(Invoke::PropertyGet, member, args);
    }
    void put(const std::string& member, const Variant& value) { invoke(Invoke::PropertyPut, member, {value}); }
    Variant call(const std::string& member, const std::vector<Variant>& args) {
        return invoke(Invoke::Method, member, args);
    }
};

// One moniker of the Running Object Table, met during a walk.
class RunningObject {
public:
    virtual ~RunningObject() = default;
    // The moniker's display name (GetDisplayName with the walk's bind
    // context); empty when there is none. Throws ComError.
    virtual std::string display_name() = 0;
    // The registered object as an IDispatch (GetObject, then QueryInterface).
    // Throws ComError.
    virtual DispatchPtr object() = 0;
};

// A walk over the Running Object Table, one moniker at a time.
class RunningObjectWalk {
public:
    virtual ~RunningObjectWalk() = default;
    // The next moniker, or nullptr at the end. Throws ComError.
    virtual std::unique_ptr<RunningObject> next() = 0;
};

// The COM runtime as the program uses it.
class Automation {
public:
    virtual ~Automation() = default;
    // Enters the single-threaded apartment on the calling thread
    // (CoInitialize). Succeeds when the thread is already in one; throws
    // ComError for any other failure. Every successful call is balanced by
    // one uninitialize_apartment().
    virtual void initialize_apartment() = 0;
    // Leaves it (CoUninitialize). Throws ComError if the runtime reports a failure.
    virtual void uninitialize_apartment() = 0;
    // Opens a walk over the Running Object Table (the table, its moniker
    // enumerator and a bind context). Throws ComError.
    virtual std::unique_ptr<RunningObjectWalk> running_objects() = 0;
    // The active object registered for a ProgID (GetActiveObject), as an
    // IDispatch. Throws ComError when none is registered.
    virtual DispatchPtr active_object(const std::string& progid) = 0;
    // How long one outgoing call (an invoke, a step of the table walk, the
    // active-object lookup) may wait for a server that does not answer (a
    // hung Excel, a modal dialog) before it is cancelled; it then fails with
    // ComError RPC_E_CALL_CANCELED. 0 or less: calls wait for good.
    // CALL_TIMEOUT_SECONDS until set.
    virtual void set_call_timeout(double seconds) = 0;
    // Receives one line of text for every call that bound cut short, saying
    // how the runtime took the cancellation; it is called on the thread that
    // keeps the bound, never on the caller's. None until set; a backend whose
    // calls never hang reports nothing.
    using CancelReport = std::function<void(const std::string&)>;
    virtual void set_cancel_report(CancelReport report) { (void)report; }
};

// The bound on one outgoing automation call until set_call_timeout changes it.
constexpr double CALL_TIMEOUT_SECONDS = 10.0;
// RPC_E_CALL_CANCELED: the code of a call cut short by that bound.
constexpr long long RPC_E_CALL_CANCELED_CODE = -2147418110;  // 0x80010002
// RPC_S_CALL_CANCELED as an HRESULT: the code Windows documents for a call
// cut short by CoCancelCall, which cancels first.
constexpr long long RPC_S_CALL_CANCELED_CODE = -2147023078;  // 0x8007071A

// True when an HRESULT (signed, or its unsigned 32-bit form) says the call
// was cancelled, whichever of the two ways cut it short.
constexpr bool is_call_cancelled(long long code) {
    for (long long c : {RPC_E_CALL_CANCELED_CODE, RPC_S_CALL_CANCELED_CODE})
        if (code == c || code == (c & 0xFFFFFFFFLL)) return true;
    return false;
}

// The real COM runtime (Windows build only).
std::unique_ptr<Automation> make_win32_automation();

}  // namespace qv::platform
