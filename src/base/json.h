#pragma once
// Reading and writing JSON text in the forms the system uses. Every writer
// puts null in place of a NaN or an infinity, which JSON cannot hold.

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/value.h"

namespace qv {

// Bad JSON text. The message names the first fault, e.g.
// "Expecting value: line 1 column 1 (char 0)", "Extra data: line 1 column 5 (char 4)",
// "Unexpected UTF-8 BOM (decode using utf-8-sig)", "invalid UTF-8".
class JsonError : public ValueError {
public:
    using ValueError::ValueError;
};

// Strict reading: the text must be valid UTF-8, must not start with a
// byte-order mark, and must hold exactly one JSON value (white space around
// it allowed, nothing after it). NaN, Infinity and -Infinity are accepted as
// numbers. Integers beyond 64 bits become floats. Throws qv::JsonError.
Json parse_json(std::string_view text);

// The one-line record form (audit trail lines): ", " and ": " separators,
// keys in insertion order, non-ASCII kept as UTF-8, no line end.
std::string dump_line(const Json& value);

// The decoding error that reading these bytes as UTF-8 text gives, in the
// dynamic language's words ("'utf-8' codec can't decode byte 0xff in
// position 3: invalid start byte"), or nullopt when the bytes are valid.
std::optional<std::string> utf8_decode_error(std::string_view bytes);

// The state-file form: two-space indent, ", " replaced by "," at line ends,
// ": " between key and value, empty lists/objects as "[]"/"{}", non-ASCII
// kept as UTF-8, floats as float_text, one trailing "\n".
std::string dump_state(const Json& value);

// The canonical signing form: keys sorted by code point at every level,
// "," and ":" separators, no white space, non-ASCII kept as UTF-8.
std::string dump_canonical(const Json& value);

// The wire form of request bodies: ", " and ": " separators on one line,
// keys in insertion order, non-ASCII written as lower-case \uXXXX escapes
// (surrogate pairs above U+FFFF).
std::string dump_wire(const Json& value);

// The console's answer form: "," and ":" separators, no white space, keys
// in insertion order, non-ASCII kept as UTF-8 (a text that is not valid
// UTF-8 gets U+FFFD in place of its bad bytes), floats in the JSON
// library's shortest form.
std::string dump_compact(const Json& value);

}  // namespace qv
