#pragma once
// The quoted form of texts: exactly how the reference dynamic language shows a
// text value (its repr), used in messages, logs and records.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The quoted form of a text: single quotes, unless the text holds a single
// quote and no double quote, then double quotes. Backslash and the chosen
// quote are escaped; \t \n \r are written as such; other non-printable
// characters as \xHH (below U+0100), \uHHHH (below U+10000) or \UHHHHHHHH,
// lower-case hex; printable characters (is_printable) are kept as they are.
// A byte that is not UTF-8 is shown as the escaped lone surrogate U+DC80..
// U+DCFF, the way the reference language keeps undecodable bytes in text.
std::string quoted(std::string_view text);

// Exact-match overloads: without them an unqualified call with a std::string
// or a string literal would pick std::quoted through argument-dependent lookup.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }

// "[" + the quoted items joined by ", " + "]" ("[]" for no items).
std::string quoted_list(const std::vector<std::string>& items);

// "None" when absent, quoted(text) otherwise.
std::string quoted_or_none(const std::optional<std::string>& text);

}  // namespace qv
