#pragma once
// Text templates: named-field str.format templates and "%" formatting.

#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace qv {

// Fills a template like the dynamic language's str.format(**fields), with
// named fields only: "{name}" and "{name:format}", "{{" and "}}" for braces.
// Without a format a field is inserted as to_text() gives it. The format is
// the mini-language ([[fill]align][sign][z][#][0][width][grouping]
// [.precision][type]) for text, integer and float values; a bool with a
// format is formatted as the integer 0 or 1; None, lists and objects take none.
// Positional fields ("{}", "{0}"), attribute or index access ("{a.b}",
// "{a[0]}"), conversions ("{a!r}"), nested fields in specs, a spec that does
// not suit the value, a single "{" or "}", and widths or precisions above
// 1000 throw qv::ValueError with the dynamic language's message where it has
// one. A name missing from fields throws qv::KeyError whose message is the
// quoted name ("'name'"). No partial text is returned.
std::string format_template(std::string_view tmpl, const Json& fields);

// The dynamic language's "fmt % args" with positional arguments: %s
// (to_text), %r (repr_value), %d, %i and %u (a number cut toward zero), %o,
// %x and %X (integers and bools only), %e, %E, %f, %F, %g, %G, and %%, each
// with the flags "-+ #0", a width and a .precision ("*" takes them from the
// arguments); "h", "l" and "L" are ignored. Too few or too many arguments, an
// argument of the wrong kind, an unknown directive (%c and %a included) or a
// width or precision above 1000 throw qv::ValueError with the dynamic
// language's message.
std::string percent_format(std::string_view fmt, const std::vector<Json>& args);

}  // namespace qv
