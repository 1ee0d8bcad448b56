// Template and percent formatting with arbitrary formats and values: only
// the formatter's own errors (ValueError, KeyError), never a crash.

#include "base/format.h"
#include "base/json.h"
#include "fuzz_input.h"

using namespace qv;

namespace {

// A handful of values of each kind, chosen by the input.
Json value_of(unsigned char pick, const std::string& text) {
    switch (pick % 12) {
        case 0: return text;
        case 1: return static_cast<long long>(text.size()) - 3;
        case 2: return 1.5e300;
        case 3: return -0.0;
        case 4: return std::numeric_limits<double>::infinity();
        case 5: return std::numeric_limits<double>::quiet_NaN();
        case 6: return nullptr;
        case 7: return true;
        case 8: return Json::array({1, "x"});
        case 9: return Json{{"k", text}};
        case 10: return std::numeric_limits<long long>::min();
        default: return 18446744073709551615ULL;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    auto parts = fuzz::split_parts(data, size, 3);
    const std::string& fmt = parts[0];
    const std::string& text = parts[1];
    const std::string& picks = parts[2];
    Json fields = Json::object();
    static const char* const names[] = {"instrument", "confirm_token", "a", "x", "price", "n"};
    for (std::size_t i = 0; i < 6; ++i) {
        const unsigned char pick = i < picks.size() ? static_cast<unsigned char>(picks[i]) : static_cast<unsigned char>(i);
        fields[names[i]] = value_of(pick, text);
    }
    std::vector<Json> args;
    for (std::size_t i = 0; i < picks.size() && i < 8; ++i) args.push_back(value_of(static_cast<unsigned char>(picks[i]), text));
    try {
        format_template(fmt, fields);
    } catch (const ValueError&) {
    } catch (const KeyError&) {
    }
    try {
        percent_format(fmt, args);
    } catch (const ValueError&) {
    }
    return 0;
}
