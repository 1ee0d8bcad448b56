// Trigger rule, sanity band, looking-for side map, confirm token and reply
// message.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/side_map.h"
#include "base/errors.h"
#include "core/trigger.h"

using namespace qv::core;

namespace {

template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const qv::Error& e) {
        return e.what();
    }
    return "<no error>";
}

Quote quote_with(std::string token, std::string qty_token = "", double yield = 3.05) {
    return Quote{"26-5", "26-5 " + token, std::move(token), yield, "BUY", std::nullopt, std::nullopt, 100,
                 std::move(qty_token)};
}

TEST(SideMap, LookingForValuesAndSides) {
    using namespace qv::app;
    EXPECT_EQ(normalize_looking_for(" bid "), "BID");
    EXPECT_EQ(normalize_looking_for("Offer"), "OFFER");
    EXPECT_EQ(required_side_from_looking_for("bid"), "BUY");
    EXPECT_EQ(required_side_from_looking_for(" OFFER "), "SELL");
    EXPECT_EQ(error_of([] { normalize_looking_for("BUY"); }), "Looking_for must be BID or OFFER, got 'BUY'");
    EXPECT_EQ(error_of([] { normalize_looking_for(""); }), "Looking_for must be BID or OFFER, got ''");
    EXPECT_EQ(error_of([] { normalize_looking_for(std::nullopt); }), "Looking_for must be BID or OFFER, got None");
    EXPECT_EQ(error_of([] { required_side_from_looking_for(" x "); }), "Looking_for must be BID or OFFER, got ' x '");
}

TEST(LookingForLabel, JoinsWithSlash) { EXPECT_EQ(format_looking_for_label("26-5", "BID"), "26-5 / BID"); }

TEST(FlipSideToken, FlipsTheMarkerAndKeepsTheRest) {
    struct Case {
        const char* token;
        const char* flipped;
    };
    const Case cases[] = {
        {"05+", "05-"},   {"05-", "05+"},   {" 12 + ", "12 -"}, {"10/12 셋 -", "10/12 셋 +"},
        {"5사자", "5팔자"}, {"5 팔자", "5 사자"}, {"+", "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(flip_side_token(c.token), c.flipped) << c.token;
    EXPECT_EQ(error_of([] { flip_side_token("05"); }), "Cannot flip side token: '05'");
    EXPECT_EQ(error_of([] { flip_side_token(""); }), "Cannot flip side token: ''");
    EXPECT_EQ(error_of([] { flip_side_token(std::nullopt); }), "Cannot flip side token: None");
}

TEST(SanityBand, FloorBaselineAndNonFiniteValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double pnl;
        std::optional<double> baseline;
        double floor;
        bool outside;
    };
    const Case cases[] = {
        {inf, std::nullopt, 1e8, true},       {-inf, 1.0, 1e8, true},          {nan, std::nullopt, 1e8, true},
        {1e8, std::nullopt, 1e8, true},       {-1e8, std::nullopt, 1e8, true}, {99999999.0, std::nullopt, 1e8, false},
        {10000.0, 1000.0, 1e8, true},         {-10000.0, 1000.0, 1e8, true},   {9999.0, 1000.0, 1e8, false},
        {5000.0, -500.0, 1e8, true},          {4999.0, -500.0, 1e8, false},    {5e7, 0.0, 1e8, false},
        {0.0, std::nullopt, 0.0, true},       {-1.0, 5.0, 0.0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pnl_outside_sanity_band(c.pnl, c.baseline, c.floor), c.outside)
            << c.pnl << " " << c.baseline.value_or(-1) << " " << c.floor;
    }
}

TEST(Evaluate, ReasonsUseTheShortestNumberTexts) {
    const Quote q = quote_with("05+");
    struct Case {
        double pnl;
        double threshold;
        OptText op;
        bool triggered;
        const char* reason;
    };
    const Case cases[] = {
        {-1234.5, 0.0, "<=", true, "pnl -1234.5 <= threshold 0.0"},
        {1500.0, 0.0, "<=", false, "pnl 1500.0 > threshold 0.0"},
        {5.0, 5.0, "<=", true, "pnl 5.0 <= threshold 5.0"},
        {5.0, 5.0, ">=", true, "pnl 5.0 >= threshold 5.0"},
        {1.0, 5.0, ">=", false, "pnl 1.0 < threshold 5.0"},
        {1.0, 5.0, std::nullopt, true, "pnl 1.0 <= threshold 5.0"},
        {1.0, 5.0, "", true, "pnl 1.0 <= threshold 5.0"},
        {1.0, 5.0, " >= ", false, "pnl 1.0 < threshold 5.0"},
        {1e-05, 1e16, " <= ", true, "pnl 1e-05 <= threshold 1e+16"},
        {std::numeric_limits<double>::quiet_NaN(), 0.0, "<=", false, "pnl nan > threshold 0.0"},
        {std::numeric_limits<double>::quiet_NaN(), 0.0, ">=", false, "pnl nan < threshold 0.0"},
    };
    for (const auto& c : cases) {
        const TriggerResult r = evaluate(q, c.pnl, c.threshold, c.op);
        EXPECT_EQ(r.triggered, c.triggered) << c.reason;
        EXPECT_EQ(r.reason, c.reason);
        ASSERT_TRUE(r.quote);
        EXPECT_EQ(*r.quote, q);
    }
    EXPECT_EQ(evaluate(q, 1.0, 2.0).reason, "pnl 1.0 <= threshold 2.0");
    EXPECT_EQ(error_of([&] { evaluate(q, 1.0, 2.0, "=<"); }), "Threshold_op must be <= or >=, got '=<'");
    EXPECT_EQ(error_of([&] { evaluate(q, 1.0, 2.0, "<"); }), "Threshold_op must be <= or >=, got '<'");
    EXPECT_EQ(error_of([&] { evaluate(q, 1.0, 2.0, "  "); }), "Threshold_op must be <= or >=, got '  '");
}

TEST(FormatMessage, ConfirmTokenAndTemplateFields) {
    const std::string tmpl = "{instrument} {confirm_token} ㅎㅈ";
    struct Case {
        const char* qty_token;
        const char* message;
    };
    const Case cases[] = {
        {"", "26-5 05- ㅎㅈ"},       {"50억", "26-5 05- 50억 ㅎㅈ"}, {"100", "26-5 05- ㅎㅈ"},
        {"100억", "26-5 05- ㅎㅈ"},  {"자툴", "26-5 05- ㅎㅈ"},      {"자투리", "26-5 05- ㅎㅈ"},
        {"100 억", "26-5 05- 100 억 ㅎㅈ"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_message(tmpl, quote_with("05+", c.qty_token), 0.0), c.message);

    const Quote q = quote_with("05+");
    EXPECT_EQ(format_message("{{x}} {yield_value:.3f} {pnl} {quantity} {side} {raw_token}", q, 0.0),
              "{x} 3.050 0.0 100 BUY 05+");
    EXPECT_EQ(format_message("{raw_line:>12}|{quantity:05d}|{pnl:,.1f}", q, -1234567.25),
              "    26-5 05+|00100|-1,234,567.2");
    EXPECT_EQ(format_message("", q, 0.0), "");
}

TEST(FormatMessage, HostileOrBrokenTemplatesFailCleanly) {
    const Quote q = quote_with("05+");
    EXPECT_THROW(format_message("{price}", q, 0.0), qv::KeyError);
    EXPECT_EQ(error_of([&] { format_message("{price}", q, 0.0); }), "'price'");
    for (const char* bad : {"{}", "{0}", "{instrument", "instrument}", "{quantity:s}", "{instrument:d}",
                            "{raw_line.__class__}", "{raw_line[0]}", "{raw_line!r}", "{raw_line:2000000000}",
                            "{pnl:.2000000000f}", "{pnl:{quantity}}"}) {
        EXPECT_THROW(format_message(bad, q, 0.0), qv::Error) << bad;
    }
    // The flip error is raised before the template is filled.
    EXPECT_EQ(error_of([] { format_message("{instrument}", quote_with("05"), 0.0); }), "Cannot flip side token: '05'");
}

}  // namespace
