#pragma once
// Dynamic values: the JSON value model and the conversions the dynamic
// language applies to them (truthiness, int(), float(), str(), repr()).

#include <string>

#include <nlohmann/json.hpp>

namespace qv {

// A dynamic value. Objects keep their keys in insertion order.
using Json = nlohmann::ordered_json;

// Truthiness: null, false, 0, 0.0, "", [] and {} are false; everything else
// is true (NaN is true).
bool truthy(const Json& value);

// int(value): an integer as it is; a bool as 0/1; a float cut toward zero
// (ValueError for nan, ValueError for +-inf: "cannot convert float infinity
// to integer"); a text holding a decimal integer (parse_int). Anything else
// throws qv::ValueError with the dynamic language's message, e.g.
// "invalid literal for int() with base 10: 'abc'" or
// "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'".
long long to_int(const Json& value);

// float(value): a number as a double; a bool as 0.0/1.0; a text by
// parse_float. Anything else throws qv::ValueError, e.g.
// "could not convert string to float: 'abc'" or
// "float() argument must be a string or a real number, not 'NoneType'".
double to_float(const Json& value);

// str(value): "None", "True", "False", int_text, float_text, a text as it is;
// lists and objects in their repr form.
std::string to_text(const Json& value);

// repr(value): like to_text, except that texts are quoted (quoted()), also
// inside lists ("['a', 1]") and objects ("{'k': 'v', 'n': None}").
std::string repr_value(const Json& value);

// The dynamic language's type name of a value: "NoneType", "bool", "int",
// "float", "str", "list", "dict".
std::string type_name(const Json& value);

}  // namespace qv
