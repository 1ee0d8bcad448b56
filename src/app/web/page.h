#pragma once
// The console page: a small template language over a JSON context.
//
//   {{ name }}         the value as text, HTML-escaped
//   {{ a.b }}          a member of an object
//   {{ name|json }}    the value as JSON for a <script> element: < > & and
//                      U+2028 / U+2029 written as \u escapes, so no text of
//                      the value can end the element or the script
//
// A placeholder that names nothing renders as the empty text.

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/value.h"

namespace qv::web {

// A template that cannot be rendered (an unclosed placeholder).
class TemplateError : public ValueError {
public:
    using ValueError::ValueError;
};

std::string html_escape(std::string_view text);
std::string script_json(const Json& value);
std::string render_template(std::string_view source, const Json& context);

}  // namespace qv::web
