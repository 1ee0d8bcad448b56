#pragma once
// Number text and the number grammar of values: shortest round-trip float
// text, half-even rounding, and reading numbers from text.

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The shortest decimal text that reads back to the same double, in the
// dynamic-language form: "1500.0", "0.1", "1e-05", "0.0001", "1e+16",
// "1.5e+16", "123456789012345.0", "inf", "-inf", "nan", "-0.0".
// Plain notation for 1e-4 <= |x| < 1e16, exponent notation otherwise
// (exponent with sign and at least two digits).
std::string float_text(double x);

// Decimal text of an integer ("-12", "0").
std::string int_text(long long x);

// Rounds x to ndigits decimal places (negative ndigits round to tens,
// hundreds ...), ties to even, judged on the exact binary value of x
// (round(2.675, 2) == 2.67, round(0.5) == 0.0, round(1.5) == 2.0).
// Non-finite values come back unchanged.
double round_half_even(double x, int ndigits = 0);

// printf("%.*f", precision, x): fixed notation, rounding on the exact
// binary value ("inf", "-inf", "nan" for non-finite values).
std::string fixed_text(double x, int precision);

// Reads a float like the dynamic language's float(text): surrounding Unicode
// white space is ignored; optional sign; digits (any decimal digit counts by
// its value, single underscores allowed between digits), optional point and
// fraction, optional exponent; or "inf", "infinity", "nan" in any case.
// No hex, no "nan(...)". Returns nullopt when the text is not a number.
// Values too large for a double become +-inf.
std::optional<double> parse_float(std::string_view text);

// Reads a base-10 integer like int(text): surrounding white space, optional
// sign, decimal digits (any Nd digit) with single underscores between digits.
// Returns nullopt when the text is not an integer or does not fit in long long.
std::optional<long long> parse_int(std::string_view text);

}  // namespace qv
