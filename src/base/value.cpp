#include "base/value.h"

#include <cmath>
#include <limits>

#include "base/errors.h"
#include "base/number.h"
#include "base/repr.h"

namespace qv {

namespace {

// The text of an integer value, whichever of the two integer kinds holds it.
std::string integer_text(const Json& value) {
    if (value.is_number_unsigned()) return std::to_string(value.get<unsigned long long>());
    return int_text(value.get<long long>());
}

void append_repr(std::string& out, const Json& value);

void append_container(std::string& out, const Json& value) {
    if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            append_repr(out, item);
        }
        out += ']';
        return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += quoted(key);
        out += ": ";
        append_repr(out, item);
    }
    out += '}';
}

void append_repr(std::string& out, const Json& value) {
    if (value.is_string()) {
        out += quoted(value.get_ref<const std::string&>());
    } else if (value.is_array() || value.is_object()) {
        append_container(out, value);
    } else {
        out += to_text(value);
    }
}

}  // namespace

std::string type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "NoneType";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        case Json::value_t::string: return "str";
        case Json::value_t::array: return "list";
        case Json::value_t::object: return "dict";
        case Json::value_t::binary: return "bytes";
        case Json::value_t::discarded: break;
    }
    return "NoneType";
}

bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<long long>() != 0;
        case Json::value_t::number_unsigned: return value.get<unsigned long long>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;  // NaN is true
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        case Json::value_t::binary: return !value.get_binary().empty();
    }
    return false;
}

long long to_int(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer: return value.get<long long>();
        case Json::value_t::number_unsigned: {
            const auto u = value.get<unsigned long long>();
            if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
                throw ValueError("int too large to convert: " + std::to_string(u));
            }
            return static_cast<long long>(u);
        }
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
            if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
            const double t = std::trunc(d);
            // 2^63 is exactly representable; anything at or beyond it does not fit.
            if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
                throw ValueError("int too large to convert: " + float_text(d));
            }
            return static_cast<long long>(t);
        }
        case Json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            if (auto v = parse_int(s)) return *v;
            throw ValueError("invalid literal for int() with base 10: " + quoted(s));
        }
        default:
            throw ValueError("int() argument must be a string, a bytes-like object or a real number, not '" +
                             type_name(value) + "'");
    }
}

double to_float(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
        case Json::value_t::number_integer: return static_cast<double>(value.get<long long>());
        case Json::value_t::number_unsigned: return static_cast<double>(value.get<unsigned long long>());
        case Json::value_t::number_float: return value.get<double>();
        case Json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            if (auto v = parse_float(s)) return *v;
            throw ValueError("could not convert string to float: " + quoted(s));
        }
        default:
            throw ValueError("float() argument must be a string or a real number, not '" + type_name(value) + "'");
    }
}

std::string to_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return "None";
        case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return integer_text(value);
        case Json::value_t::number_float: return float_text(value.get<double>());
        case Json::value_t::string: return value.get<std::string>();
        case Json::value_t::array:
        case Json::value_t::object: {
            std::string out;
            append_container(out, value);
            return out;
        }
        case Json::value_t::binary: break;
    }
    return "None";
}

std::string repr_value(const Json& value) {
    std::string out;
    append_repr(out, value);
    return out;
}

}  // namespace qv
