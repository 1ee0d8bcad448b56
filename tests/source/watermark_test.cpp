#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/logger.h"
#include "source/common.h"

namespace qv::source {
namespace {

// A reader whose visible lines the test sets; it can be made to fail.
class ScriptedReader : public BaseSourceReader {
public:
    std::vector<SourceLine> lines;
    bool fail = false;
    int reads = 0;

    SourceWindow find_source_window() override { return {}; }
    std::vector<SourceLine> get_visible_message_lines() override {
        ++reads;
        if (fail) throw SourceReaderError("source gone");
        return lines;
    }
    void add(const std::string& text) { lines.push_back(source_line(text)); }
    using BaseSourceReader::remember;
};

class Capture : public core::LogHandler {
public:
    std::vector<std::string> messages;
    void handle(const core::LogRecord& r) override { messages.push_back(r.message); }
};

class WatermarkTest : public ::testing::Test {
protected:
    void SetUp() override {
        core::detail::reset_logging();
        capture = std::make_shared<Capture>();
        core::get_logger().add_handler(capture);
        core::get_logger().set_level(core::LEVEL_INFO);
        core::get_logger().set_propagate(false);
    }
    void TearDown() override { core::detail::reset_logging(); }

    static std::vector<std::string> texts(const std::vector<SourceLine>& lines) {
        std::vector<std::string> out;
        for (const auto& l : lines) out.push_back(l.text);
        return out;
    }

    std::shared_ptr<Capture> capture;
    ScriptedReader r;
};

TEST(SourceLineTest, KeyDefaultsToTextOnlyWhenAbsent) {
    EXPECT_EQ(source_line("a"), (SourceLine{"a", "a"}));
    EXPECT_EQ(source_line("a", ""), (SourceLine{"a", ""}));
    EXPECT_EQ(as_source_lines({"x", "y"}), (std::vector<SourceLine>{{"x", "x"}, {"y", "y"}}));
}

TEST(FingerprintTest, IsSha1OfExactUtf8Bytes) {
    EXPECT_EQ(message_fingerprint("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(message_fingerprint(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_NE(message_fingerprint("26-5 450"), message_fingerprint("26-5 450 "));
    std::string fp = message_fingerprint("딜러 (9:05:01) : 26-5 450 +");
    EXPECT_EQ(fp.size(), 40u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(WatermarkWindowTest, KeepsTheTrailingLines) {
    std::vector<int> five{1, 2, 3, 4, 5};
    EXPECT_EQ(watermark_window(five, 0), five);
    EXPECT_EQ(watermark_window(five, -1), five);
    EXPECT_EQ(watermark_window(std::vector<int>{1, 2, 3}, 5), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(watermark_window(five, 3), (std::vector<int>{3, 4, 5}));
    std::vector<int> many(1500);
    EXPECT_EQ(watermark_window(many).size(), 1000u);
}

TEST_F(WatermarkTest, RememberIsFifoOfFirstArrival) {
    r.remember("a", 2);
    r.remember("b", 2);
    r.remember("a", 2);  // known: keeps its place
    r.remember("c", 2);
    EXPECT_FALSE(r.remembers("a"));
    EXPECT_TRUE(r.remembers("b"));
    EXPECT_TRUE(r.remembers("c"));
    ScriptedReader unbounded;
    for (int i = 0; i < 1200; ++i) unbounded.remember(std::to_string(i), 0);
    EXPECT_EQ(unbounded.watermark_size(), 1200u);
}

TEST_F(WatermarkTest, EmptySourceLogsZeroAndNeverYieldsLines) {
    r.initialize_watermark(false);
    ASSERT_EQ(capture->messages.size(), 1u);
    EXPECT_EQ(capture->messages[0], "source watermark | existing=0 | dump=0 | window=1000 | process_existing=False");
    EXPECT_TRUE(r.get_new_message_lines().empty());
    EXPECT_TRUE(r.get_new_message_lines().empty());
}

TEST_F(WatermarkTest, OnlyTheLast1000LinesAreExamined) {
    for (int i = 0; i < 1500; ++i) r.add("line " + std::to_string(i));
    r.initialize_watermark(true);
    EXPECT_EQ(capture->messages.back(),
              "source watermark | existing=1000 | dump=1500 | window=1000 | process_existing=True");
    auto first = r.get_new_message_lines(true);
    ASSERT_EQ(first.size(), 1000u);
    EXPECT_EQ(first.front().text, "line 500");
    EXPECT_EQ(first.back().text, "line 1499");
    EXPECT_TRUE(r.get_new_message_lines(true).empty());
}

TEST_F(WatermarkTest, ExistingLinesAreOldAndAppendedLinesComeOnce) {
    r.add("a");
    r.add("b");
    r.initialize_watermark(false);
    EXPECT_TRUE(r.get_new_message_lines().empty());
    r.add("c");
    r.add("d");
    EXPECT_EQ(texts(r.get_new_message_lines()), (std::vector<std::string>{"c", "d"}));
    EXPECT_TRUE(r.get_new_message_lines().empty());
    EXPECT_EQ(r.reads, 4);  // one read per operation
}

TEST_F(WatermarkTest, ProcessExistingAfterInitialisationGivesEachKeyOnce) {
    r.add("a");
    r.add("b");
    r.add("a");
    r.initialize_watermark(true);
    EXPECT_EQ(r.watermark_size(), 0u);
    EXPECT_EQ(texts(r.get_new_message_lines(true)), (std::vector<std::string>{"a", "b"}));
    r.add("c");
    EXPECT_EQ(texts(r.get_new_message_lines(true)), (std::vector<std::string>{"c"}));
}

TEST_F(WatermarkTest, FirstCallWithoutInitialisationReadsOnceAndRepeatsDuplicates) {
    r.add("a");
    r.add("b");
    r.add("a");
    EXPECT_EQ(texts(r.get_new_message_lines(true)), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(r.reads, 1);
    EXPECT_TRUE(r.initialized());
    r.add("x");
    r.add("x");
    EXPECT_EQ(texts(r.get_new_message_lines(true)), (std::vector<std::string>{"x"}));

    ScriptedReader quiet;
    quiet.add("a");
    EXPECT_TRUE(quiet.get_new_message_lines(false).empty());
    EXPECT_TRUE(quiet.remembers(message_fingerprint("a")));
}

TEST_F(WatermarkTest, KeysComeBackAfter1000NewerFingerprintsEvenIfSeenMeanwhile) {
    r.add("old");
    r.initialize_watermark(false);
    for (int i = 0; i < 1000; ++i) {
        r.lines = {source_line("old"), source_line("n" + std::to_string(i))};
        r.get_new_message_lines();  // "old" is seen on every poll
    }
    r.lines = {source_line("old")};
    EXPECT_EQ(texts(r.get_new_message_lines()), (std::vector<std::string>{"old"}));
}

TEST_F(WatermarkTest, ReseedOnlyAddsAndInitialisesTheReader) {
    r.add("a");
    r.reseed_watermark_from_visible();
    EXPECT_TRUE(r.initialized());
    EXPECT_EQ(capture->messages.back(), "source watermark reseed | visible=1 | window=1 | total=1");
    r.reseed_watermark_from_visible();
    EXPECT_EQ(capture->messages.back(), "source watermark reseed | visible=1 | window=1 | total=1");
    r.add("b");
    // Later-call branch: only unknown keys.
    EXPECT_EQ(texts(r.get_new_message_lines(true)), (std::vector<std::string>{"b"}));
}

TEST_F(WatermarkTest, GivenEmptyListIsUsedWithoutReading) {
    r.add("a");
    r.initialize_watermark(false, std::vector<SourceLine>{});
    EXPECT_EQ(r.reads, 0);
    EXPECT_EQ(r.watermark_size(), 0u);
    EXPECT_TRUE(r.initialized());
}

TEST_F(WatermarkTest, FailedReadsChangeNothing) {
    r.add("a");
    r.fail = true;
    EXPECT_THROW(r.get_new_message_lines(true), SourceReaderError);
    EXPECT_FALSE(r.initialized());
    EXPECT_THROW(r.reseed_watermark_from_visible(), SourceReaderError);
    EXPECT_FALSE(r.initialized());
    r.fail = false;
    r.initialize_watermark(false);
    r.fail = true;
    EXPECT_THROW(r.initialize_watermark(true), SourceReaderError);
    EXPECT_TRUE(r.remembers(message_fingerprint("a")));  // not started over
    EXPECT_EQ(capture->messages.size(), 1u);
}

}  // namespace
}  // namespace qv::source
