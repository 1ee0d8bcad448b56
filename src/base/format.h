#pragma once
// Text templates: named-field str.format templates and "%" formatting.

#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace qv {

// Fills a template like the dynamic language's str.format(**fields), with
// named fields only: "{name}" and "{name:spec}", "{{" and "}}" for braces.
// The spec is the format mini-language ([[fill]align][sign][#][0][width]
// [grouping][.precision][type]) for text, integer, float, bool and None
// values (bool and None format as their text unless a number type is given
// to a bool). Positional fields ("{}", "{0}"), attribute or index access
// ("{a.b}", "{a[0]}"), conversions ("{a!r}"), nested fields in specs, a bad
// spec, a single "{" or "}", and widths or precisions above 1000 throw
// qv::ValueError. A name missing from fields throws qv::KeyError whose
// message is the quoted name ("'name'").
std::string format_template(std::string_view tmpl, const Json& fields);

// The dynamic language's "fmt % args": %s (to_text), %r (repr_value), %d and
// %i (to_int of a number), %f, %e, %g (with optional flags, width and
// .precision), %x, %X, %o, %%. Too few or too many arguments, or a bad
// directive, throw qv::ValueError.
std::string percent_format(std::string_view fmt, const std::vector<Json>& args);

}  // namespace qv
