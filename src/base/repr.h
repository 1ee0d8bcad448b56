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
std::string quoted(std::string_view text);

// "[" + the quoted items joined by ", " + "]" ("[]" for no items).
std::string quoted_list(const std::vector<std::string>& items);

// "None" when absent, quoted(text) otherwise.
std::string quoted_or_none(const std::optional<std::string>& text);

}  // namespace qv
