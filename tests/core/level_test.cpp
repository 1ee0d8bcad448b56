// Level arithmetic: level texts in thousandths, bands, the wrap-around rule,
// set midpoints and their rounding.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/errors.h"
#include "base/value.h"
#include "core/quote_parser.h"

using namespace qv::source;

namespace {

const std::string kLevelMessage = "Level must be 1 to 3 digits";

template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const qv::ValueError& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(FracDigits, PadsOnTheRightAndCountsAnyDecimalDigit) {
    struct Case {
        const char* text;
        int value;
    };
    const Case cases[] = {
        {"5", 500},    {"50", 500}, {"05", 50},       {"005", 5},       {"999", 999},
        {"000", 0},    {"0", 0},    {" 12 ", 120},    {"\u3000075\t", 75}, {"\uFF15", 500},  // full-width 5
        {"\uFF10\uFF15", 50},       {"\u0661\u0662", 120},                  // Arabic-Indic 12
    };
    for (const auto& c : cases) EXPECT_EQ(frac_digits(c.text), c.value) << c.text;
    EXPECT_EQ(frac_digits(7), 700);
    EXPECT_EQ(frac_digits(qv::Json(7)), 700);
    EXPECT_EQ(normalize_level_text(" 05 "), "05");
    EXPECT_EQ(normalize_level_text(5), "5");
}

TEST(FracDigits, RejectsAnythingButOneToThreeDigits) {
    for (const char* bad : {"", "   ", "1234", "1.5", "-5", "5a", "1 2", "\u00B2", "+5"}) {
        EXPECT_EQ(error_of([&] { frac_digits(bad); }), kLevelMessage) << bad;
    }
    EXPECT_EQ(error_of([] { frac_digits(std::nullopt); }), kLevelMessage);
    EXPECT_EQ(error_of([] { frac_digits(0); }), kLevelMessage);                 // the number zero is empty
    EXPECT_EQ(error_of([] { frac_digits(qv::Json(false)); }), kLevelMessage);
    EXPECT_EQ(error_of([] { frac_digits(true); }), kLevelMessage);  // its text is True
    EXPECT_EQ(error_of([] { normalize_level_text("12a"); }), kLevelMessage);
}

TEST(LevelHead, FirstCharacterOfTrimmedText) {
    EXPECT_EQ(detail::head("  95"), "9");
    EXPECT_EQ(detail::head("\uFF10\uFF15"), "\uFF10");
    EXPECT_EQ(detail::head("   "), "");
    EXPECT_EQ(detail::head(std::nullopt), "");
}

TEST(LiftLowSide, LiftsOnlySmallHeadsAgainstLargeHeads) {
    struct Case {
        const char* low_text;
        long long low_n;
        const char* high_text;
        long long high_n;
        long long result;
    };
    const Case cases[] = {
        {"05", 50, "95", 950, 1050},
        {"05", 50, "75", 750, 50},    // head 7 is not 8 or 9
        {"35", 350, "95", 950, 350},  // head 3 is not 0 to 2
        {"05", 50, "95", 50, 50},     // high not greater
        {"", 0, "", 5, 1000},         // empty heads count on both sides
        // Full-width heads are judged by their digit value.
        {"\uFF10\uFF15", 50, "\uFF19\uFF15", 950, 1050},
        {"\uFF13\uFF15", 350, "\uFF19\uFF15", 950, 350},
        {"\uFF10\uFF15", 50, "\uFF17\uFF15", 750, 50},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lift_low_side(c.low_text, c.low_n, c.high_text, c.high_n), c.result)
            << c.low_text << " " << c.high_text;
    }
}

TEST(LevelBand, BuildsBandsAndWrapsAcrossTheWholeNumber) {
    struct Case {
        const char* lo;
        const char* hi;
        LevelBand band;
    };
    const Case cases[] = {
        {"10", "30", {100, 300, false}},  {"95", "05", {950, 1050, true}}, {"9", "1", {900, 1100, true}},
        {"85", "25", {850, 1250, true}},  {"999", "000", {999, 1000, true}}, {"000", "999", {0, 999, false}},
        {"05", "05", {50, 50, false}},    {"5", "50", {500, 500, false}},
        // A band written in full-width digits wraps like an ASCII one.
        {"\uFF19\uFF15", "\uFF10\uFF15", {950, 1050, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(level_band(c.lo, c.hi), c.band) << c.lo << ".." << c.hi;

    EXPECT_EQ(error_of([] { level_band("30", "10"); }), "Level_lo must be < level_hi");
    EXPECT_EQ(error_of([] { level_band("8", "75"); }), "Level_lo must be < level_hi");
    EXPECT_EQ(error_of([] { level_band("", "10"); }), kLevelMessage);
    EXPECT_EQ(error_of([] { level_band("10", "1000"); }), kLevelMessage);
}

TEST(LevelAcceptsValue, LiftsQuotesWithTextAcrossAWrappedBand) {
    struct Case {
        long long quote_n;
        const char* lo;
        const char* hi;
        const char* quote_text;
        bool accepted;
    };
    const Case cases[] = {
        {20, "95", "05", "02", true},     // lifted to 1020
        {970, "95", "05", "97", true},
        {60, "95", "05", "06", false},    // lifted to 1060, above the band
        {20, "95", "05", "", false},      // no lift without text
        {1020, "95", "05", "", true},     // a set midpoint, already lifted
        {950, "95", "05", "95", true},    // both ends included
        {50, "95", "05", "05", true},
        {50, "85", "90", "05", false},    // lifted to 1050, above 900
        {50, "10", "30", "05", false},    // low end starts with 1: no lift
        {200, "10", "30", "2", true},
        {20, "\uFF19\uFF15", "\uFF10\uFF15", "\uFF10\uFF12", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(level_accepts_value(c.quote_n, c.lo, c.hi, c.quote_text), c.accepted)
            << c.quote_n << " " << c.lo << ".." << c.hi << " '" << c.quote_text << "'";
    }
    EXPECT_TRUE(level_accepts("02", "95", "05"));
    EXPECT_FALSE(level_accepts("06", "95", "05"));
    EXPECT_EQ(level_compare_value(" 12 "), 120);
    EXPECT_EQ(error_of([] { level_accepts_value(5, "30", "10"); }), "Level_lo must be < level_hi");
}

TEST(LevelMeetsTarget, ComparesWithLiftsAndChecksTheOperator) {
    struct Case {
        long long quote_n;
        const char* target;
        const char* op;
        const char* quote_text;
        bool met;
    };
    const Case cases[] = {
        {970, "05", "<=", "97", true},   // the target is lifted to 1050
        {20, "95", ">=", "02", true},    // the quote is lifted to 1020
        {990, "02", "<=", "", true},     // no text, quote >= 800: target lifted to 1020
        {799, "02", "<=", "", false},
        {800, "1", "<=", "", true},      // target becomes 1100
        {500, "5", " >= ", "5", true},
        {499, "5", ">=", "", false},
        {120, "12", "<=", "12", true},
        {970, "\uFF10\uFF15", "<=", "97", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(level_meets_target(c.quote_n, c.target, c.op, c.quote_text), c.met)
            << c.quote_n << " " << c.op << " " << c.target;
    }
    EXPECT_EQ(error_of([] { level_meets_target(5, "5", "<"); }), "Level_op must be <= or >=, got '<'");
    EXPECT_EQ(error_of([] { level_meets_target(5, "5", "=>"); }), "Level_op must be <= or >=, got '=>'");
    EXPECT_EQ(error_of([] { level_meets_target(5, "5", ""); }), "Level_op must be <= or >=, got ''");
    EXPECT_EQ(error_of([] { level_meets_target(5, "5", std::nullopt); }), "Level_op must be <= or >=, got None");
    // A bad target is reported before the operator is looked at.
    EXPECT_EQ(error_of([] { level_meets_target(5, "x", "<"); }), kLevelMessage);
}

TEST(TokenDigits, LevelAndCrossTexts) {
    EXPECT_EQ(quote_cross_text("10/12+"), "");
    EXPECT_EQ(quote_cross_text("10 12 셋 -"), "");
    EXPECT_EQ(quote_cross_text("05+"), "05");
    EXPECT_EQ(quote_level_digits("5 사자"), "5");
    EXPECT_EQ(quote_level_digits("1234+"), "");
    EXPECT_EQ(quote_level_digits("+5"), "");
    EXPECT_EQ(quote_level_digits("  075+ "), "075");
}

TEST(PairFrac, MidpointWithTheWrapLift) {
    struct Case {
        const char* left;
        const char* right;
        double mid;
    };
    const Case cases[] = {
        {"10", "12", 110.0}, {"10", "15", 125.0},  {"5", "6", 550.0},       {"12", "10", 110.0},
        {"95", "05", 1000.0}, {"99", "05", 1020.0}, {"101", "102", 101.5},
        {"\uFF19\uFF19", "\uFF10\uFF15", 1020.0},
    };
    for (const auto& c : cases) EXPECT_EQ(pair_frac(c.left, c.right), c.mid) << c.left << "/" << c.right;
    EXPECT_EQ(error_of([] { pair_frac("1234", "1"); }), kLevelMessage);
}

TEST(RoundFrac, HalvesDownForBidAndUpOtherwise) {
    struct Case {
        double frac;
        const char* looking_for;
        long long value;
    };
    const Case cases[] = {
        {101.5, "BID", 101}, {101.5, " bid ", 101}, {101.5, "OFFER", 102}, {101.5, "", 102},
        {110.0, "OFFER", 110}, {101.25, "BID", 101}, {101.75, "BID", 102},  {101.25, "OFFER", 101},
        {999.5, "BID", 999}, {999.5, "OFFER", 1000}, {-0.5, "BID", -1},     {-0.5, "OFFER", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(round_frac(c.frac, c.looking_for), c.value) << c.frac << " " << c.looking_for;
}

TEST(LevelDigits, SingleLevelsAsTypedAndSetsInThousandths) {
    struct Case {
        const char* token;
        const char* looking_for;
        const char* digits;
    };
    const Case cases[] = {
        {"01/03-", "BID", "020"},    {"95/05+", "BID", "1000"},   {"99/05+", "BID", "1020"},
        {"999/000+", "BID", "999"},  {"999/000+", "OFFER", "1000"}, {"101 102 +", "BID", "101"},
        {"101 102 +", "OFFER", "102"}, {"5+", "BID", "5"},        {"5/6+", "BID", "550"},
        {"075+", "BID", "075"},      {"abc", "BID", ""},          {"12.5 세트-", "OFFER", "310"},
    };
    for (const auto& c : cases) EXPECT_EQ(level_digits(c.token, c.looking_for), c.digits) << c.token;
    EXPECT_EQ(level_digits("01/03-"), "020");
}

}  // namespace
