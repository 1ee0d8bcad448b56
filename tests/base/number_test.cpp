#include "base/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(FloatText, ShortestRoundTripInTheDynamicLanguageForm) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1500.0, "1500.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {3.455, "3.455"},
        {80.0, "80.0"},
        {12345.678, "12345.678"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e-05, "1e-05"},
        {-2.5e-07, "-2.5e-07"},
        {1e16 - 2, "9999999999999998.0"},
        {123456789012345.0, "123456789012345.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1e22, "1e+22"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {kNan, "nan"},
        {-kNan, "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::float_text(c.value), c.text) << c.text;
}

TEST(RoundHalfEven, RoundsTheExactBinaryValueTiesToEven) {
    const struct {
        double value;
        int ndigits;
        double expected;
    } cases[] = {
        {2.675, 2, 2.67},  // 2.67499999... in binary
        {1.005, 2, 1.0},
        {9.995, 2, 9.99},
        {0.125, 2, 0.12},  // exact tie: to even
        {0.375, 2, 0.38},
        {0.5, 0, 0.0},
        {1.5, 0, 2.0},
        {2.5, 0, 2.0},
        {-2.5, 0, -2.0},
        {99.5, 0, 100.0},
        {123.456, 1, 123.5},
        {0.1 + 0.2, 15, 0.3},
        {1234.5, -1, 1230.0},
        {1250.0, -2, 1200.0},
        {1350.0, -2, 1400.0},
        {5.0, -1, 0.0},
        {15.0, -1, 20.0},
        {-123.456, -1, -120.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::round_half_even(c.value, c.ndigits), c.expected) << c.value << " " << c.ndigits;
    }
    EXPECT_TRUE(std::signbit(qv::round_half_even(-0.4, 0)));
    EXPECT_EQ(qv::round_half_even(kInf, 2), kInf);
    EXPECT_TRUE(std::isnan(qv::round_half_even(kNan, 2)));
}

TEST(FixedText, PrintfFixedOnTheExactValue) {
    EXPECT_EQ(qv::fixed_text(2.675, 2), "2.67");
    EXPECT_EQ(qv::fixed_text(0.125, 2), "0.12");
    EXPECT_EQ(qv::fixed_text(2.5, 0), "2");
    EXPECT_EQ(qv::fixed_text(-0.0, 1), "-0.0");
    EXPECT_EQ(qv::fixed_text(1e20, 1), "100000000000000000000.0");
    EXPECT_EQ(qv::fixed_text(-1.7976931348623157e308, 0).size(), 310u);
    EXPECT_EQ(qv::fixed_text(kNan, 3), "nan");
    EXPECT_EQ(qv::fixed_text(-kInf, 3), "-inf");
}

TEST(ParseFloat, AcceptsExactlyTheFloatGrammar) {
    const struct {
        const char* text;
        std::optional<double> expected;
    } cases[] = {
        {"1.5", 1.5},
        {"  -1.5\t\n", -1.5},
        {"+2", 2.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e5", 1e5},
        {"1E-5", 1e-5},
        {"1_000.5", 1000.5},
        {"1.2_5e1_0", 1.25e10},
        {"\u00a0 7 \u3000", 7.0},                  // Unicode white space around
        {"\u0661\u0662\u0663.5", 123.5},          // Arabic-Indic digits
        {"\uff11\uff12", 12.0},                   // full-width digits
        {"1e400", kInf},
        {"-1e400", -kInf},
        {"1e-400", 0.0},
        {"inf", kInf},
        {"-Infinity", -kInf},
        {"iNF", kInf},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {".", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"1__0", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"1_.5", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
        {"nan(1)", std::nullopt},
        {"infinit", std::nullopt},
        {"++1", std::nullopt},
        {"1.5\u200b", std::nullopt},  // zero-width space is not white space
        {"1,5", std::nullopt},
        {"\xff", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::parse_float(c.text), c.expected) << c.text;

    for (const char* t : {"nan", "NaN", "-nan", " +NAN "}) {
        auto v = qv::parse_float(t);
        ASSERT_TRUE(v.has_value()) << t;
        EXPECT_TRUE(std::isnan(*v)) << t;
    }
    EXPECT_TRUE(std::signbit(*qv::parse_float("-0")));
}

TEST(ParseInt, AcceptsBaseTenIntegersOnly) {
    const struct {
        const char* text;
        std::optional<long long> expected;
    } cases[] = {
        {"42", 42},
        {" -7 ", -7},
        {"+3", 3},
        {"007", 7},
        {"1_000", 1000},
        {"\u0661\u0662", 12},
        {"9223372036854775807", 9223372036854775807LL},
        {"-9223372036854775808", std::numeric_limits<long long>::min()},
        {"9223372036854775808", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1__0", std::nullopt},
        {"- 5", std::nullopt},
        {"0x1f", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::parse_int(c.text), c.expected) << c.text;
}

}  // namespace
