// The strict JSON reader on arbitrary bytes, and the writers on what it
// accepts: only JsonError is raised, and every written form reads back to
// the same value.

#include <cmath>
#include <cstdlib>

#include "base/json.h"
#include "base/value.h"

using namespace qv;

namespace {

bool has_non_finite(const Json& value) {
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& item : value) {
            if (has_non_finite(item)) return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Json value;
    try {
        value = parse_json(text);
    } catch (const JsonError&) {
        return 0;
    }
    // A number beyond the double range reads as infinity, which has no JSON text.
    if (has_non_finite(value)) return 0;
    const std::string line = dump_line(value);
    const std::string state = dump_state(value);
    const std::string wire = dump_wire(value);
    const std::string canonical = dump_canonical(value);
    for (const std::string* form : {&line, &state, &wire}) {
        if (parse_json(*form) != value) std::abort();
    }
    const Json again = parse_json(canonical);
    if (dump_canonical(again) != canonical) std::abort();
    for (const char c : wire) {
        if (static_cast<unsigned char>(c) >= 0x80) std::abort();  // the wire form is ASCII
    }
    return 0;
}
