// One poll's lines: matching with the ambiguity rule, the line log with its
// cap, and the yield prefix conversion.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/watcher/batch.h"
#include "core/logger.h"
#include "source/common.h"

namespace qv::app {
namespace {

using source::SourceLine;

excel::InstrumentSlot slot(const std::string& instrument = "26-5", const std::string& side = "BUY",
                           std::optional<long long> qty = std::nullopt) {
    return excel::InstrumentSlot(instrument, 0, side == "BUY" ? "BID" : "OFFER", side, qty, 3.0, "A1", "", "B1");
}

SourceLine line(const std::string& text, const std::string& key = "") {
    return SourceLine{text, key.empty() ? text : key};
}

TEST(MatchQuote, TheFirstMatchingSlotWins) {
    const std::vector<excel::InstrumentSlot> slots{slot("30-1"), slot("26-5", "SELL"), slot("26-5")};
    auto [quote, matched] = match_quote("26-5 12+", slots);
    ASSERT_TRUE(quote && matched);
    EXPECT_EQ(matched->instrument, "26-5");
    EXPECT_EQ(matched->required_side, "BUY");
    EXPECT_DOUBLE_EQ(quote->yield_value, 3.12);

    auto none = match_quote("26-5 12+", {});
    EXPECT_FALSE(none.first || none.second);
    EXPECT_FALSE(match_quote("26-5 12-", {slot()}).first);  // wrong side: no match
    EXPECT_FALSE(match_quote("26-5 12+ 50억", {slot("26-5", "BUY", 100)}).first);  // wrong quantity
}

struct BatchCase {
    const char* name;
    std::vector<SourceLine> lines;
    std::vector<std::string> processed;  // keys already handled
    bool skip_fingerprints;
    int matches;     // -1: the ambiguity error
    int ambiguity;   // its count
};

class CollectBatch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(CollectBatch, KeepsAtMostOneNewMatch) {
    const BatchCase& c = GetParam();
    std::unordered_set<std::string> processed;
    for (const auto& key : c.processed) processed.insert(source::message_fingerprint(key));
    const auto before = processed;
    if (c.matches < 0) {
        try {
            collect_batch_matches(c.lines, {slot()}, processed, c.skip_fingerprints);
            FAIL() << "no error";
        } catch (const source::SourceReaderError& e) {
            EXPECT_EQ(std::string(e.what()), "Ambiguous quotes in one poll: " + std::to_string(c.ambiguity));
        }
    } else {
        const auto out = collect_batch_matches(c.lines, {slot()}, processed, c.skip_fingerprints);
        ASSERT_EQ(static_cast<int>(out.size()), c.matches);
        if (!out.empty()) {
            EXPECT_EQ(out[0].fingerprint, source::message_fingerprint(out[0].line.watermark_key));
            EXPECT_EQ(out[0].quote.raw_token, out[0].line.text.substr(5));
        }
    }
    EXPECT_EQ(processed, before);  // never changed here
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CollectBatch,
    ::testing::Values(
        BatchCase{"NoLines", {}, {}, false, 0, 0},
        BatchCase{"OneNew", {line("hello"), line("26-5 12+"), line("26-5 13-")}, {}, false, 1, 0},
        BatchCase{"KnownLine", {line("26-5 12+")}, {"26-5 12+"}, false, 0, 0},
        BatchCase{"KnownLineInModeThree", {line("26-5 12+")}, {"26-5 12+"}, true, 1, 0},
        BatchCase{"KnownBesideNew", {line("26-5 12+"), line("26-5 13+")}, {"26-5 12+"}, false, 1, 0},
        BatchCase{"KnownBesideNewInModeThree", {line("26-5 12+"), line("26-5 13+")}, {"26-5 12+"}, true, -1, 2},
        BatchCase{"SameKeyTwice", {line("26-5 12+", "k"), line("26-5 13+", "k")}, {}, false, -1, 2},
        BatchCase{"ThreeNew", {line("26-5 12+"), line("26-5 13+"), line("26-5 14+")}, {}, false, -1, 3},
        // The fingerprint is the watermark key's, not the text's.
        BatchCase{"KeyNotText", {line("26-5 12+", "k1")}, {"26-5 12+"}, false, 1, 0}),
    [](const ::testing::TestParamInfo<BatchCase>& param) { return std::string(param.param.name); });

class LineLog : public ::testing::Test {
protected:
    LineLog() {
        core::detail::reset_logging();
        core::set_console_stream(&out_);
        logger_.add_handler(std::make_shared<core::StreamHandler>(out_));
        logger_.set_level(core::LEVEL_INFO);
    }
    ~LineLog() override {
        core::detail::reset_logging();
        core::set_console_stream(nullptr);
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> outv;
        std::istringstream in(out_.str());
        std::string l;
        while (std::getline(in, l)) outv.push_back(l.substr(l.find(" INFO ") + 6));
        return outv;
    }
    static std::vector<SourceLine> lines(int n) {
        std::vector<SourceLine> out;
        for (int i = 0; i < n; ++i) out.push_back(SourceLine{"t" + std::to_string(i), "k" + std::to_string(i)});
        return out;
    }
    std::ostringstream out_;
    core::Logger logger_{"line_log_test"};
};

TEST_F(LineLog, AtMostTwentyLinesAndTheOmittedCount) {
    struct Case {
        int lines;
        std::size_t logged;
        const char* omitted;
    };
    for (const Case& c : {Case{0, 0, nullptr}, Case{20, 20, nullptr}, Case{21, 21, "LINE_OMITTED | +1"},
                          Case{25, 21, "LINE_OMITTED | +5"}}) {
        SCOPED_TRACE(c.lines);
        out_.str("");
        log_new_source_lines(logger_, 2, "26-5 / BID", 0.0, lines(c.lines));
        const auto m = messages();
        ASSERT_EQ(m.size(), c.logged);
        if (c.omitted) {
            EXPECT_EQ(m.back(), c.omitted);
        }
        if (!m.empty()) {
            EXPECT_EQ(m[0], "LINE | mode=2 | looking_for=26-5 / BID | threshold=0 | raw_line=t0");
        }
    }
}

TEST_F(LineLog, ModeThreeShowsTheKeyAndTheThresholdIsCutTowardZero) {
    struct Case {
        int mode;
        double threshold;
        std::string line;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case& c : {Case{3, 2.9, "LINE | mode=3 | looking_for=L | threshold=2 | raw_line=k0"},
                          Case{1, -2.9, "LINE | mode=1 | looking_for=L | threshold=-2 | raw_line=t0"},
                          Case{2, -0.5, "LINE | mode=2 | looking_for=L | threshold=0 | raw_line=t0"},
                          Case{2, 1234.9, "LINE | mode=2 | looking_for=L | threshold=1234 | raw_line=t0"},
                          Case{2, inf, "LINE | mode=2 | looking_for=L | threshold=inf | raw_line=t0"},
                          // Beyond 64-bit integers: the whole number itself, every digit.
                          Case{2, 1e20, "LINE | mode=2 | looking_for=L | threshold=100000000000000000000 | raw_line=t0"},
                          Case{2, -9.9e18, "LINE | mode=2 | looking_for=L | threshold=-9900000000000000000 | raw_line=t0"},
                          // The exact value of the double nearest 1e25.
                          Case{2, 1e25, "LINE | mode=2 | looking_for=L | threshold=10000000000000000905969664 | raw_line=t0"},
                          Case{2, nan, "LINE | mode=2 | looking_for=L | threshold=nan | raw_line=t0"}}) {
        out_.str("");
        log_new_source_lines(logger_, c.mode, "L", c.threshold, lines(1));
        EXPECT_EQ(messages(), std::vector<std::string>{c.line});
    }
}

TEST(ResolveYieldPrefix, ConvertsWithoutDefaulting) {
    TraderProfile p;
    for (const auto& [value, expected] : std::vector<std::pair<Json, double>>{
             {3, 3.0}, {" 2.5 ", 2.5}, {0, 0.0}, {"0", 0.0}, {4.25, 4.25}}) {
        p.yield_prefix = value;
        EXPECT_EQ(resolve_yield_prefix(p), expected) << value.dump();
    }
    p.yield_prefix = "";
    EXPECT_THROW(resolve_yield_prefix(p), ValueError);
    p.yield_prefix = "3,5";
    EXPECT_THROW(resolve_yield_prefix(p), ValueError);
    p.yield_prefix = nullptr;
    EXPECT_THROW(resolve_yield_prefix(p), TypeError);
}

}  // namespace
}  // namespace qv::app
