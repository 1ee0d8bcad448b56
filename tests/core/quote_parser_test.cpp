// The quote-line grammar: worked lines, edge cases, and a table of generated
// lines whose expected results were computed with a regular-expression engine
// running the grammar's reference patterns.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "core/models.h"
#include "core/quote_parser.h"

using namespace qv::source;
using qv::core::DateTime;
using qv::core::Quote;

namespace {

constexpr auto kNoQty = std::nullopt;

std::optional<Quote> parse(std::string_view line, std::optional<long long> qty = 100, OptText side = "ANY") {
    return parse_quote_line(line, "26-5", 2.0, side, qty);
}

TEST(ParseQuoteLine, WorkedExamples) {
    {
        const auto q = parse("A증권 딜러 (9:05:03) : 26-5 12+");
        ASSERT_TRUE(q);
        EXPECT_EQ(*q, (Quote{"26-5", "A증권 딜러 (9:05:03) : 26-5 12+", "12+", 2.12, "BUY", DateTime{1900, 1, 1, 9, 5, 3},
                             "A증권 딜러", 100, "", false, 120.0}));
    }
    {
        const auto q = parse("26-5 12/15 세트+ 100억");
        ASSERT_TRUE(q);
        EXPECT_EQ(*q, (Quote{"26-5", "26-5 12/15 세트+ 100억", "12/15 세트+", 2.0 + 135.0 / 1000.0, "BUY", std::nullopt,
                             std::nullopt, 100, "100억", true, 135.0}));
    }
    {
        const auto q = parse("26-5 7- 자투리", kNoQty);
        ASSERT_TRUE(q);
        EXPECT_EQ(q->side, "SELL");
        EXPECT_EQ(q->frac, 700.0);
        EXPECT_DOUBLE_EQ(q->yield_value, 2.7);
        EXPECT_EQ(q->quantity, 100);
        EXPECT_EQ(q->qty_token, "자투리");
        EXPECT_TRUE(q->bare_confirm);
    }
    EXPECT_FALSE(parse("26-5 7- 자투리"));  // a scrap lot never meets a quantity requirement
    {
        const auto q = parse("26-5 12+ 5억 (확인)", 5);
        ASSERT_TRUE(q);
        EXPECT_EQ(q->quantity, 5);
        EXPECT_EQ(q->qty_token, "5억");
    }
    EXPECT_FALSE(parse("26-5 12+ 50"));
    EXPECT_EQ(parse("26-5 12+ 50", 50)->qty_token, "50");
    EXPECT_FALSE(parse("26-5 데스크 (9:05:03) : 26-5 12+"));  // first occurrence is in the sender
    {
        const auto q = parse("26-6 13- 26-5 12+");
        ASSERT_TRUE(q);
        EXPECT_EQ(q->raw_token, "12+");
        EXPECT_EQ(q->side, "BUY");
    }
    EXPECT_FALSE(parse("26-5 12+ 26-6 13-"));
    EXPECT_FALSE(parse("26-5 12+ 26-5 13-"));
}

struct LineCase {
    const char* line;
    std::optional<long long> qty;
    const char* side;
    bool accepted;
    const char* raw_token;
    const char* qty_token;
    long long quantity;
};

TEST(ParseQuoteLine, EdgeCases) {
    const LineCase cases[] = {
        // Instrument boundaries.
        {"126-5 12+", 100, "ANY", false, "", "", 0},
        {"26-51 12+", 100, "ANY", false, "", "", 0},
        {"26-5-1 12+", 100, "ANY", false, "", "", 0},
        {"국고26-5 12+", 100, "ANY", true, "12+", "", 100},
        {"x26-5 12+", 100, "ANY", true, "12+", "", 100},
        {"26-5+", 100, "ANY", false, "", "", 0},
        // Blanks between the instrument and the level.
        {"26-5\t12+", 100, "ANY", true, "12+", "", 100},
        {"26-5\u00A012+", 100, "ANY", true, "12+", "", 100},
        {"26-5\u300012+", 100, "ANY", true, "12+", "", 100},
        {"26-512+", 100, "ANY", false, "", "", 0},
        {"26-5\u200B12+", 100, "ANY", false, "", "", 0},  // zero-width space is no blank
        // Tokens.
        {"26-5 12 +", 100, "ANY", true, "12 +", "", 100},
        {"26-5 1234+", 100, "ANY", false, "", "", 0},
        {"26-5 26-5 12+", 100, "ANY", false, "", "", 0},
        {"26-5 12.5-", 100, "ANY", true, "12.5-", "", 100},
        {"26-5 10 12 셋 -", 100, "ANY", true, "10 12 셋 -", "", 100},
        {"26-5 5사자", 100, "ANY", true, "5사자", "", 100},
        {"26-5 5 팔자", 100, "ANY", true, "5 팔자", "", 100},
        {"26-5 12", 100, "ANY", false, "", "", 0},
        {"26-5 12/1234+", 100, "ANY", false, "", "", 0},
        // Quantities and remarks.
        {"26-5 12+ 5 억", 5, "ANY", true, "12+", "5 억", 5},
        {"26-5 12+ 100억", 100, "ANY", true, "12+", "100억", 100},
        {"26-5 12+ 5억원", kNoQty, "ANY", false, "", "", 0},
        {"26-5 12+ 5 (확인)", 5, "ANY", true, "12+", "5 ", 5},
        {"26-5 12+ (확인)", kNoQty, "ANY", true, "12+", "", 100},
        {"26-5 12+ (확인)", 100, "ANY", true, "12+", "", 100},
        {"26-5 12+ (확인)", 50, "ANY", false, "", "", 0},
        {"26-5 12+ (자투리)", kNoQty, "ANY", true, "12+", "", 100},
        {"26-5 12+ 자투리 (확인)", kNoQty, "ANY", false, "", "", 0},
        {"26-5 12+ 0", kNoQty, "ANY", true, "12+", "0", 0},
        {"26-5 12+ \uFF15억", 5, "ANY", true, "12+", "\uFF15억", 5},
        {"26-5 12+ (확인) 13-", 100, "ANY", true, "12+", "", 100},
        {"26-5 12+ 005", 5, "ANY", true, "12+", "005", 5},
        {"26-5 12+ 99999999999999999999999", kNoQty, "ANY", true, "12+", "99999999999999999999999", 9223372036854775807LL},
        {"26-5 12+ 99999999999999999999999", 100, "ANY", false, "", "", 0},
        // Side filter.
        {"26-5 12+", 100, "buy", true, "12+", "", 100},
        {"26-5 12+", 100, "SELL", false, "", "", 0},
        {"26-5 12-", 100, "sell", true, "12-", "", 100},
        {"26-5 12-", 100, "BUY", false, "", "", 0},
        {"26-5 12-", 100, "BID", true, "12-", "", 100},
        {"26-5 12-", 100, " BUY", true, "12-", "", 100},
        {"26-5 12-", 100, "", true, "12-", "", 100},
        // Not a quote at all.
        {"", 100, "ANY", false, "", "", 0},
        {" \t\u3000", 100, "ANY", false, "", "", 0},
        {"오늘 시장 조용하네요", 100, "ANY", false, "", "", 0},
    };
    for (const auto& c : cases) {
        const auto q = parse(c.line, c.qty, c.side);
        ASSERT_EQ(q.has_value(), c.accepted) << c.line;
        if (!q) continue;
        EXPECT_EQ(q->raw_token, c.raw_token) << c.line;
        EXPECT_EQ(q->qty_token, c.qty_token) << c.line;
        EXPECT_EQ(q->quantity, c.quantity) << c.line;
    }
    EXPECT_TRUE(parse_quote_line("26-5 12-", "26-5", 2.0, std::nullopt));
}

TEST(ParseQuoteLine, SenderPrefixAndTime) {
    struct Case {
        const char* line;
        std::optional<std::string> sender;
        std::optional<DateTime> time;
    };
    const Case cases[] = {
        {"x (25:00:00) : 26-5 12+", "x", std::nullopt},
        {" (9:05:03) : 26-5 12+", std::nullopt, DateTime{1900, 1, 1, 9, 5, 3}},
        {"(9:05:03) : 26-5 12+", std::nullopt, std::nullopt},  // the sender needs a character
        {"x (9:05:03) 26-5 12+", std::nullopt, std::nullopt},   // no colon: no prefix
        {"홍길동 (12:30:45)：26-5 12+", "홍길동", DateTime{1900, 1, 1, 12, 30, 45}},
        {"김 (부장) (10:11:12): 26-5 12+", "김 (부장)", DateTime{1900, 1, 1, 10, 11, 12}},
        {"A (9:05:03) (10:00:00) : 26-5 12+", "A (9:05:03)", DateTime{1900, 1, 1, 10, 0, 0}},
        {"A (23:59:60) : 26-5 12+", "A", std::nullopt},
        {"A (0:00:00) : 26-5 12+", "A", DateTime{1900, 1, 1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto q = parse(c.line);
        ASSERT_TRUE(q) << c.line;
        EXPECT_EQ(q->sender, c.sender) << c.line;
        EXPECT_EQ(q->timestamp, c.time) << c.line;
    }
}

TEST(ExtractMeta, ReturnsTheBodyAfterTheColon) {
    const auto meta = detail::extract_meta("  딜러 (9:05:03) :  26-5 12+");
    EXPECT_EQ(meta.sender, "딜러");
    EXPECT_EQ(meta.body, "26-5 12+");
    const auto none = detail::extract_meta("26-5 12+");
    EXPECT_FALSE(none.sender);
    EXPECT_FALSE(none.timestamp);
    EXPECT_EQ(none.body, "26-5 12+");
    // A line feed may end the text but not sit inside the body.
    EXPECT_EQ(detail::extract_meta("A (9:05:03): body\n").body, "body");
    EXPECT_FALSE(detail::extract_meta("A (9:05:03): body\nmore").timestamp);
}

TEST(AcceptQty, QuantityScrapAndRemark) {
    using R = detail::QtyResult;
    EXPECT_EQ(detail::accept_qty(" 자툴 ", std::nullopt), (R{100, true, "자툴"}));
    EXPECT_FALSE(detail::accept_qty("자툴", 100));
    EXPECT_EQ(detail::accept_qty("", 100), (R{100, false, ""}));
    EXPECT_EQ(detail::accept_qty(" 7억  ", 7), (R{7, false, "7억"}));
    EXPECT_FALSE(detail::accept_qty("7억 8", std::nullopt));
    EXPECT_FALSE(detail::accept_qty("억", std::nullopt));
}

TEST(ParseSideMarker, ExactMarkersOnly) {
    EXPECT_EQ(parse_side_marker("+"), "BUY");
    EXPECT_EQ(parse_side_marker("사자"), "BUY");
    EXPECT_EQ(parse_side_marker("-"), "SELL");
    EXPECT_EQ(parse_side_marker("팔자"), "SELL");
    try {
        parse_side_marker(" +");
        FAIL();
    } catch (const QuoteParseError& e) {
        EXPECT_STREQ(e.what(), "Unknown side marker: ' +'");
    }
    EXPECT_THROW(parse_side_marker("it's"), qv::ValueError);
}

TEST(TargetPattern, FindsTheCodeOnlyWithoutDigitOrHyphenAround) {
    const auto p = build_target_pattern("26-5");
    EXPECT_FALSE(p.search("126-5 26-51 26-5-1"));
    const auto m = p.search("126-5 x26-5+");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->begin, 7u);
    EXPECT_EQ(m->end, 11u);
    // Special characters of the code match literally.
    EXPECT_TRUE(build_target_pattern("2.5").search("a 2.5 b"));
    EXPECT_FALSE(build_target_pattern("2.5").search("a 2x5 b"));
    // After a multi-byte character, and before a full-width digit.
    EXPECT_TRUE(build_target_pattern("26-5").search("국고26-5"));
    EXPECT_FALSE(build_target_pattern("26-5").search("26-5\uFF11"));
}

TEST(DigitsToYield, AddsThousandths) {
    EXPECT_DOUBLE_EQ(digits_to_yield("80", 3.0), 3.8);
    EXPECT_DOUBLE_EQ(digits_to_yield("075", 2.0), 2.075);
    EXPECT_THROW(digits_to_yield("8000", 3.0), qv::ValueError);
}

TEST(FilterQuoteLikeTexts, KeepsQuoteShapedTextsTrimmed) {
    const std::vector<std::optional<std::string>> texts = {
        std::string("  ab 27-10 5사자 "), std::string("126-5 12+"), std::string("26-123 12+"), std::nullopt,
        std::string("1"),  std::string("26-5 12/15 세트+"), std::string("26-5 12/15 세트+"), std::string("26-5 12"),
    };
    const std::vector<std::string> expected = {"ab 27-10 5사자", "26-5 12/15 세트+", "26-5 12/15 세트+"};
    EXPECT_EQ(filter_quote_like_texts(texts), expected);
}

// ---------------------------------------------------------------- generated table

std::filesystem::path data_dir() {
    if (const char* root = std::getenv("QV_SOURCE_DIR")) return std::filesystem::path(root) / "tests/core/data";
    return std::filesystem::path(__FILE__).parent_path() / "data";
}

std::optional<std::string> opt_text(const qv::Json& v) {
    if (v.is_null()) return std::nullopt;
    return v.get<std::string>();
}

TEST(QuoteGrammarTable, MatchesTheReferencePatterns) {
    const qv::Json cases = qv::parse_json(qv::read_bytes(data_dir() / "quote_grammar_cases.json"));
    ASSERT_GT(cases.size(), 1000u);
    int quotes = 0;
    for (const auto& c : cases) {
        const std::string line = c["line"].get<std::string>();
        const std::string where = qv::Json(line).dump();
        const auto side_text = opt_text(c["required_side"]);
        const OptText side = side_text ? OptText(*side_text) : std::nullopt;
        const std::optional<long long> qty =
            c["required_qty"].is_null() ? std::nullopt : std::optional<long long>(c["required_qty"].get<long long>());
        const auto q = parse_quote_line(line, c["target"].get<std::string>(), c["yield_prefix"].get<double>(), side, qty);

        const auto& want = c["quote"];
        ASSERT_EQ(q.has_value(), !want.is_null()) << where;
        if (q) {
            ++quotes;
            EXPECT_EQ(q->raw_line, want["raw_line"].get<std::string>()) << where;
            EXPECT_EQ(q->raw_token, want["raw_token"].get<std::string>()) << where;
            EXPECT_EQ(q->yield_value, want["yield_value"].get<double>()) << where;
            EXPECT_EQ(q->side, want["side"].get<std::string>()) << where;
            EXPECT_EQ(q->timestamp ? std::optional<std::string>(q->timestamp->text().substr(11)) : std::nullopt,
                      opt_text(want["timestamp"]))
                << where;
            EXPECT_EQ(q->sender, opt_text(want["sender"])) << where;
            EXPECT_EQ(q->quantity, want["quantity"].get<long long>()) << where;
            EXPECT_EQ(q->qty_token, want["qty_token"].get<std::string>()) << where;
            EXPECT_EQ(q->bare_confirm, want["bare_confirm"].get<bool>()) << where;
            EXPECT_EQ(q->frac, want["frac"].get<double>()) << where;
            const auto& digits = c["digits"];
            EXPECT_EQ(level_digits(q->raw_token, "BID"), digits[0].get<std::string>()) << where;
            EXPECT_EQ(level_digits(q->raw_token, "OFFER"), digits[1].get<std::string>()) << where;
            EXPECT_EQ(quote_cross_text(q->raw_token), digits[2].get<std::string>()) << where;
        }

        const auto meta = detail::extract_meta(line);
        EXPECT_EQ(meta.sender, opt_text(c["meta"][0])) << where;
        EXPECT_EQ(meta.timestamp ? std::optional<std::string>(meta.timestamp->text().substr(11)) : std::nullopt,
                  opt_text(c["meta"][1]))
            << where;
        EXPECT_EQ(meta.body, c["meta"][2].get<std::string>()) << where;

        const bool like = !filter_quote_like_texts(std::vector<std::string>{line}).empty();
        EXPECT_EQ(like, c["quote_like"].get<bool>()) << where;
    }
    EXPECT_GT(quotes, 200);
}

}  // namespace
