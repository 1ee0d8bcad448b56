// The quote grammar on arbitrary chat lines and instrument codes: no crash,
// no undefined behaviour, only the parser's own errors, and a quote that is
// found names the instrument asked for with a side of "BUY" or "SELL".

#include <cstdlib>

#include "core/quote_parser.h"
#include "fuzz_input.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    auto parts = fuzz::split_parts(data, size, 4);
    const std::string& line = parts[0];
    const std::string target = parts[1].empty() ? std::string("26-5") : parts[1];
    const std::string& side = parts[2];
    std::optional<long long> qty;
    if (!parts[3].empty()) qty = static_cast<unsigned char>(parts[3][0]) % 4 == 0 ? 100 : static_cast<unsigned char>(parts[3][0]);
    try {
        auto quote = source::parse_quote_line(line, target, 3.0, side, qty);
        if (quote) {
            if (quote->instrument != target) std::abort();
            if (quote->side != "BUY" && quote->side != "SELL") std::abort();
            source::level_digits(quote->raw_token, "BID");
            source::level_digits(quote->raw_token, "OFFER");
            source::quote_cross_text(quote->raw_token);
        }
    } catch (const Error&) {
    }
    try {
        source::filter_quote_like_texts(std::vector<std::string>{line, target, side});
        source::level_digits(line);
        source::quote_cross_text(line);
        source::detail::extract_meta(line);
        source::detail::is_set_token(line);
        source::detail::accept_qty(line, qty);
    } catch (const Error&) {
    }
    try {
        source::normalize_level_text(std::string(line));
    } catch (const Error&) {
    }
    try {
        source::level_band(line, target);
        source::level_accepts_value(static_cast<long long>(size % 2000), line, target, side);
    } catch (const Error&) {
    }
    try {
        source::level_meets_target(static_cast<long long>(size % 2000), line, side, target);
    } catch (const Error&) {
    }
    return 0;
}
