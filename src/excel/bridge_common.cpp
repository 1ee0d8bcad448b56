#include "excel/bridge_common.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/number.h"
#include "base/repr.h"
#include "base/text.h"

namespace qv::excel {

namespace detail {

namespace {
constexpr long long TWO_POW_32 = 4294967296LL;

bool in_set_with_unsigned(long long code, std::initializer_list<long long> values) {
    for (long long v : values)
        if (code == v || code == (v & 0xFFFFFFFFLL)) return true;
    return false;
}
}  // namespace

bool in_busy_hresults(long long code) {
    return in_set_with_unsigned(code, {RPC_E_SERVERCALL_RETRYLATER, RPC_E_CALL_REJECTED});
}

bool in_gone_hresults(long long code) {
    return in_set_with_unsigned(code, {RPC_S_SERVER_UNAVAILABLE, RPC_E_INVALID_INTERFACE, RPC_E_DISCONNECTED,
                                       MK_E_UNAVAILABLE, MK_E_NOOBJECT}) ||
           platform::is_call_cancelled(code);
}

std::optional<long long> hresult_from_exc(const std::exception& exc) {
    if (const auto* com = dynamic_cast<const platform::ComError*>(&exc)) return com->hresult();
    return std::nullopt;
}

}  // namespace detail

bool is_excel_busy(const std::exception& exc) {
    auto hr = detail::hresult_from_exc(exc);
    if (!hr) return false;
    return detail::in_busy_hresults(*hr) || detail::in_busy_hresults(*hr - detail::TWO_POW_32);
}

bool is_excel_gone(const std::exception& exc) {
    if (dynamic_cast<const ExcelDisconnected*>(&exc)) return true;
    if (auto hr = detail::hresult_from_exc(exc)) {
        if (detail::in_gone_hresults(*hr) || detail::in_gone_hresults(*hr - detail::TWO_POW_32)) return true;
    }
    std::string text;
    try {
        text = lower(exc.what());
    } catch (const std::exception&) {
        text = exc.what();  // not valid UTF-8: search the bytes as they are
    }
    for (auto needle : detail::GONE_MESSAGE_NEEDLES)
        if (text.find(needle) != std::string::npos) return true;
    return false;
}

namespace {

using Kind = platform::Variant::Kind;

std::optional<std::string> cv_name_of(long long code) {
    for (const auto& e : EXCEL_CV_ERRORS)
        if (e.code == code) return std::string(e.name);
    return std::nullopt;
}

std::string remove_char(std::string_view s, char c) {
    std::string out;
    for (char ch : s)
        if (ch != c) out += ch;
    return out;
}

// An OLE automation date as "YYYY-MM-DD HH:MM:SS".
std::string date_text(double serial) {
    // Outside the automation date range (years 100 to 9999) there is no
    // calendar date to show: the serial number itself is shown.
    if (!std::isfinite(serial) || serial < -657435.0 || serial > 2958466.0) return float_text(serial);
    double days = std::floor(serial);
    double frac = serial - days;
    if (serial < 0) frac = -(serial - std::ceil(serial));  // before 1899-12-30 the time part counts forward too
    long long secs_of_day = std::llround(frac * 86400.0);
    long long day_number = static_cast<long long>(serial < 0 ? std::ceil(serial) : days);
    if (secs_of_day >= 86400) {
        secs_of_day -= 86400;
        day_number += 1;
    }
    // Civil date from days since 1970-01-01 (the OLE origin is 25569 days earlier).
    long long z = day_number - 25569 + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", y, m, d, secs_of_day / 3600,
                  (secs_of_day / 60) % 60, secs_of_day % 60);
    return buf;
}

// A currency amount (ten-thousandths) in plain decimal, without trailing zeros.
std::string currency_text(long long scaled) {
    bool neg = scaled < 0;
    unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(scaled) : static_cast<unsigned long long>(scaled);
    std::string whole = std::to_string(u / 10000);
    std::string frac = std::to_string(u % 10000);
    frac = std::string(4 - frac.size(), '0') + frac;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return (neg ? "-" : "") + whole + (frac.empty() ? "" : "." + frac);
}

std::string type_name_of(const CellValue& v) {
    switch (v.kind()) {
        case Kind::Empty: return "NoneType";
        case Kind::Bool: return "bool";
        case Kind::Int:
        case Kind::Error: return "int";
        case Kind::Double: return "float";
        case Kind::Text: return "str";
        case Kind::Date: return "datetime";
        case Kind::Currency: return "Decimal";
        case Kind::Dispatch: return "CDispatch";
    }
    return "object";
}

}  // namespace

std::string value_text(const CellValue& v) {
    switch (v.kind()) {
        case Kind::Empty: return "None";
        case Kind::Bool: return v.as_bool() ? "True" : "False";
        case Kind::Int: return int_text(v.as_int());
        case Kind::Double: return float_text(v.as_double());
        case Kind::Text: return v.as_text();
        case Kind::Error: return int_text(v.as_error().code);
        case Kind::Date: return date_text(v.as_date().serial);
        case Kind::Currency: return currency_text(v.as_currency().scaled);
        case Kind::Dispatch: return "<COMObject>";
    }
    return "";
}

std::string value_repr(const CellValue& v) {
    if (v.kind() == Kind::Text) return qv::quoted(v.as_text());
    return value_text(v);
}

long long value_to_int(const CellValue& v) {
    switch (v.kind()) {
        case Kind::Bool: return v.as_bool() ? 1 : 0;
        case Kind::Int: return v.as_int();
        case Kind::Error: return v.as_error().code;
        case Kind::Double: {
            double d = v.as_double();
            if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
            if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
            if (std::fabs(d) >= 9.2e18) throw ValueError("integer out of range: " + float_text(d));
            return static_cast<long long>(std::trunc(d));
        }
        case Kind::Currency: return v.as_currency().scaled / 10000;
        case Kind::Text: {
            if (auto i = parse_int(v.as_text())) return *i;
            throw ValueError("invalid literal for int() with base 10: " + qv::quoted(v.as_text()));
        }
        default:
            throw ValueError("int() argument must be a string, a bytes-like object or a real number, not '" +
                             type_name_of(v) + "'");
    }
}

bool value_truthy(const CellValue& v) {
    switch (v.kind()) {
        case Kind::Empty: return false;
        case Kind::Bool: return v.as_bool();
        case Kind::Int: return v.as_int() != 0;
        case Kind::Error: return v.as_error().code != 0;
        case Kind::Double: return v.as_double() != 0.0;
        case Kind::Text: return !v.as_text().empty();
        case Kind::Currency: return v.as_currency().scaled != 0;
        default: return true;
    }
}

platform::DispatchPtr value_object(const CellValue& v) {
    if (v.kind() == Kind::Dispatch && v.as_dispatch()) return v.as_dispatch();
    throw ValueError("expected an automation object, got " + value_repr(v));
}

std::optional<std::string> excel_cv_error_name(const CellValue& value) {
    switch (value.kind()) {
        case Kind::Bool: return std::nullopt;
        case Kind::Int: return cv_name_of(value.as_int());
        case Kind::Error: return cv_name_of(value.as_error().code);
        case Kind::Double: {
            double d = value.as_double();
            if (std::isfinite(d) && d == std::floor(d)) {
                if (std::fabs(d) > 4e18) return std::nullopt;
                return cv_name_of(static_cast<long long>(d));
            }
            break;  // not integral: compared by its text below, which never names an error
        }
        default: break;
    }
    std::string text = value.is_empty() ? std::string() : value_text(value);
    std::string key;
    try {
        key = remove_char(upper(strip(text)), ' ');
    } catch (const std::exception&) {
        return std::nullopt;  // not valid text: no error name
    }
    if (key == "#NA") return std::string("#N/A");
    for (const auto& e : EXCEL_CV_ERRORS)
        if (key == e.name) return std::string(e.name);
    return std::nullopt;
}

double to_float(const CellValue& value) {
    if (auto err = excel_cv_error_name(value)) throw ExcelBridgeError("Excel cell is " + *err);
    switch (value.kind()) {
        case Kind::Empty: throw ExcelBridgeError("Excel cell value is empty/None");
        case Kind::Bool: throw ExcelBridgeError(std::string("Unexpected boolean cell value: ") + value_text(value));
        case Kind::Int: return static_cast<double>(value.as_int());
        case Kind::Error:
            // An error value outside the seven named ones (a newer Excel's
            // #GETTING_DATA, #SPILL!, #CALC!) is still no number: never let
            // its code pass for a P&L.
            throw ExcelBridgeError("Excel cell is error " + int_text(value.as_error().code));
        case Kind::Double: return value.as_double();
        default: break;
    }
    std::string s = remove_char(strip(value_text(value)), ',');
    if (s.empty()) throw ExcelBridgeError("Excel cell value is blank");
    if (auto d = parse_float(s)) return *d;
    auto cause = std::make_exception_ptr(ValueError("could not convert string to float: " + qv::quoted(s)));
    throw ExcelBridgeError("Cannot convert Excel value to float: " + value_repr(value), cause);
}

namespace detail {
std::optional<double> try_float(const CellValue& value) {
    try {
        return to_float(value);
    } catch (const ExcelBridgeError&) {
        return std::nullopt;
    }
}
}  // namespace detail

void assert_calculation_automatic(platform::Dispatch& app) {
    long long mode = 0;
    try {
        mode = value_to_int(app.get("Calculation"));
    } catch (const std::exception& e) {
        throw ExcelBridgeError(std::string("Failed to read Excel Calculation mode: ") + e.what(),
                               std::current_exception());
    }
    if (mode != XL_CALCULATION_AUTOMATIC)
        throw ExcelBridgeError("Excel Calculation must be Automatic (preflight), got " + int_text(mode));
}

}  // namespace qv::excel
