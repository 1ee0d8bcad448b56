// The conversions of Excel cell values: any value of any kind becomes a
// number, a text, an integer or a truth value, or a product error, never a
// crash.

#include <cmath>
#include <cstring>

#include "excel/bridge_common.h"
#include "fuzz_input.h"

using namespace qv;
using namespace qv::excel;
using platform::Variant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 4096) return 0;
    const unsigned char kind = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    long long integer = 0;
    double real = 0.0;
    std::memcpy(&integer, rest.data(), std::min<std::size_t>(rest.size(), sizeof integer));
    std::memcpy(&real, rest.data(), std::min<std::size_t>(rest.size(), sizeof real));
    Variant value;
    switch (kind % 8) {
        case 0: value = Variant(); break;
        case 1: value = Variant((integer & 1) != 0); break;
        case 2: value = Variant(integer); break;
        case 3: value = Variant(real); break;
        case 4: value = Variant(rest); break;
        case 5: value = Variant(platform::ErrorCode{static_cast<std::int32_t>(integer)}); break;
        case 6: value = Variant(platform::DateValue{real}); break;
        default: value = Variant(platform::CurrencyValue{integer}); break;
    }
    excel_cv_error_name(value);
    try {
        const double number = to_float(value);
        (void)number;
    } catch (const ExcelBridgeError&) {
    }
    detail::try_float(value);
    value_text(value);
    value_repr(value);
    value_truthy(value);
    try {
        value_to_int(value);
    } catch (const ValueError&) {
    }
    return 0;
}
